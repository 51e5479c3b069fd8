/*
 * Keeps the gateway's session with the service: it authorizes over Socket.IO, tracks online and
 * offline mode, and holds the list of allowed tags. A new connection starts a timer that sends the
 * token until AuthorizedCallback stops it, sets online mode and schedules a fetch of the list. The
 * fetched list comes back through TagList, is saved to disk and then replaces the one in memory,
 * which Check reads. Connection changes and scan answers are passed on to the listener. The list,
 * the storage settings and the timer each have their own mutex, as callbacks and callers may run
 * on different threads.
 */
#include "tarnweld/tna/ServiceSession.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "tarnweld/tna/TagsListStorage.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

using Level = Log::LogLevel;

constexpr unsigned ServiceSession::kAuthorizationRetryMs;

ServiceSession::ServiceSession(Indicators& indicators, std::shared_ptr<Log::ILogClient> log)
    : indicators_(indicators), log_(std::move(log)), tagsListDirectory_(kDefaultTagsListDirectory)
{
    SetSIOLogClient(log_);
    tagList_ = std::make_unique<TagList>(*this);
    tagList_->SetRESTLogClient(log_);
}

ServiceSession::~ServiceSession()
{
    // No Socket.IO callback may reach a half-destroyed session.
    ShutdownClient();
    // The timer's callback uses this object and TagList calls back into it, so both must be gone
    // before the members they use are destroyed.
    CancelAuthorizationTimer();
    tagList_.reset();
}

void ServiceSession::Log(const std::string& message, Log::LogLevel::ELogLevel level)
{
    if (log_) {
        log_->Log(message, level);
    }
}

// ---- set-up ----

void ServiceSession::SetListener(SListener listener)
{
    listener_ = std::move(listener);
}

void ServiceSession::SetRestBaseUrl(const std::string& url)
{
    std::string base = url;
    // Every trailing slash goes, so "/" alone becomes an empty base.
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    tagList_->SetBaseUrl(base);
}

void ServiceSession::SetRequestTimeout(long seconds)
{
    tagList_->SetRequestTimeout(seconds);
}

void ServiceSession::SetCaPath(const std::string& caPath)
{
    tagList_->SetCaPath(caPath);
    SetSIOCaPath(caPath);
}

void ServiceSession::SetStorageKey(const std::string& key)
{
    // Takes effect at the next load or save. Set the key before the directory, because
    // SetTagsListDirectory reads the stored list at once with the key it finds here.
    std::lock_guard<std::mutex> lock(storageMutex_);
    storageKey_ = key;
}

void ServiceSession::SetTagsListDirectory(const std::string& directory)
{
    {
        std::lock_guard<std::mutex> lock(storageMutex_);
        tagsListDirectory_ = directory;
    }
    // Called after the block has released storageMutex_, which LoadStoredTagsList locks again; a
    // std::mutex locked twice by one thread would hang or worse.
    LoadStoredTagsList();
}

void ServiceSession::UpdateToken(const std::string& raw)
{
    // The token is held twice: the REST side reads the copy in tagList_, the Socket.IO
    // authorization reads the session's own. Updating just one would leave the other side with the
    // old token.
    tagList_->UpdateAuthorizationToken(raw);
    UpdateAuthorizationToken(raw);
}

std::string ServiceSession::RestToken()
{
    return tagList_->GetAuthorizationToken();
}

// ---- what the pipeline asks ----

bool ServiceSession::CanDecide()
{
    std::lock_guard<std::mutex> lock(allowedTagsMutex_);
    // A list left from an earlier run is enough to decide without authorization; an authorized
    // session can decide even while the list is still empty.
    return IsAuthorized() || !allowedTags_.empty();
}

ServiceSession::EListDecision ServiceSession::Check(const std::string& tagId)
{
    std::lock_guard<std::mutex> lock(allowedTagsMutex_);
    // Kept apart from NotAllowed, so that the caller can tell a missing list from a tag that is
    // not on it. The match below is exact, so "04a101" would not match "04A101".
    if (allowedTags_.empty()) {
        return EListDecision::Empty;
    }
    return std::find(allowedTags_.begin(), allowedTags_.end(), tagId) != allowedTags_.end() ? EListDecision::Allowed
                                                                                            : EListDecision::NotAllowed;
}

std::vector<std::string> ServiceSession::GetAllowedTags()
{
    std::lock_guard<std::mutex> lock(allowedTagsMutex_);
    return allowedTags_;
}

std::string ServiceSession::GetTagsListDirectory()
{
    std::lock_guard<std::mutex> lock(storageMutex_);
    return tagsListDirectory_;
}

bool ServiceSession::EmitTagScan(const TagPunch& punch)
{
    if (!IsConnected()) {
        return false;
    }
    // An exception becomes false, which SocketIoRegistration::Register turns into NotSent instead
    // of waiting for an answer.
    try {
        TagScan(punch);
        return true;
    } catch (const std::exception& error) {
        Log(std::string("Tag scan not sent: ") + error.what(), Level::ERROR);
    }
    return false;
}

// ---- authorization and modes ----

void ServiceSession::CancelAuthorizationTimer()
{
    // The timer is moved out under the lock but cancelled and destroyed after it, so timerMutex_
    // is not held while Cancel runs. A second call finds an empty pointer and does nothing.
    std::unique_ptr<Timer> timer;
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        timer = std::move(authorizationTimer_);
    }
    if (timer) {
        timer->Cancel();
    }
}

void ServiceSession::ScheduleAuthorization()
{
    indicators_.Show(ELedSignal::NoAuthorization);
    // An earlier timer is cancelled first, so that a reconnect does not leave two of them sending
    // tokens. This must come before the lock below, as CancelAuthorizationTimer takes the same
    // mutex. The first attempt comes one interval after scheduling: the tests expect the second no
    // sooner than 9.5 s after connecting, with 5 s between attempts.
    CancelAuthorizationTimer();
    std::lock_guard<std::mutex> lock(timerMutex_);
    authorizationTimer_ = std::make_unique<Timer>([this] { PerformAuthorization(); }, kAuthorizationRetryMs, true, true,
                                                  kAuthorizationTimerName);
}

void ServiceSession::PerformAuthorization()
{
    const std::string token = GetAuthorizationToken();
    // Without a token nothing is sent, but the timer stays, so a token set later is used at the
    // next tick.
    if (token.empty()) {
        Log("Authorization token is empty.", Level::DEBUG);
        return;
    }
    Log("Attempting authorization.", Level::DEBUG);
    Authorize(token);
}

void ServiceSession::SetOnlineMode()
{
    Log("setting mode: ONLINE", Level::INFO);
    mode_ = EMode::Online;
}

void ServiceSession::SetOfflineMode()
{
    Log("setting mode: OFFLINE", Level::INFO);
    mode_ = EMode::Offline;
    // Attempts stop while offline; OnConnected schedules them anew.
    CancelAuthorizationTimer();
}

void ServiceSession::AuthorizedCallback()
{
    // The mode is set before the listener is called, so that work started by its online callback
    // already finds the session online.
    SetOnlineMode();
    Log("authorized.", Level::INFO);
    CancelAuthorizationTimer();
    if (listener_.online) {
        listener_.online();
    }
    UpdateTagsCallback();
    indicators_.Show(ELedSignal::Authorized);
}

void ServiceSession::OnUnauthorizedException()
{
    // The timer is not touched here: if it is still running, the next tick tries again, perhaps
    // with a newer token.
    indicators_.Show(ELedSignal::AuthorizationFailed);
    Log("Authorization failed!", Level::ERROR);
}

// ---- connection ----

void ServiceSession::ConnectionLost()
{
    // Shared by the callbacks that end a connection. The listener's false lets a scan waiting for
    // its answer end as Dropped instead of running into its time-out. A repeated call finds that
    // scan already answered and changes nothing for it.
    SetOfflineMode();
    if (listener_.connection) {
        listener_.connection(false);
    }
}

void ServiceSession::OnConnected()
{
    Log("connected to service.", Level::INFO);
    // The listener learns of the connection before authorization is even scheduled; online mode is
    // set later, by AuthorizedCallback.
    if (listener_.connection) {
        listener_.connection(true);
    }
    Log("Scheduling authorization.", Level::INFO);
    ScheduleAuthorization();
}

void ServiceSession::OnConnectionEstablished()
{
    Log("connection established.", Level::INFO);
}

void ServiceSession::OnConnectionClosed()
{
    ConnectionLost();
    indicators_.Show(ELedSignal::Disconnected);
    Log("connection closed.", Level::INFO);
}

void ServiceSession::OnConnectionDropped()
{
    ConnectionLost();
    indicators_.Show(ELedSignal::Disconnected);
    Log("connection dropped!", Level::ERROR);
}

void ServiceSession::OnDisconnected()
{
    ConnectionLost();
    Log("disconnected from service.", Level::WARN);
    indicators_.Show(ELedSignal::Disconnected);
}

void ServiceSession::OnReconnectScheduled()
{
    ConnectionLost();
    Log("reconnect scheduled.", Level::INFO);
    indicators_.Show(ELedSignal::ConnectionLost);
}

void ServiceSession::OnReconnectAttempt()
{
    Log("reconnecting...", Level::INFO);
}

void ServiceSession::OnFail()
{
    // Unlike ConnectionLost, this leaves the mode and the timer as they are.
    if (listener_.connection) {
        listener_.connection(false);
    }
    Log("connection failed.", Level::ERROR);
}

// ---- messages ----

void ServiceSession::ErrorCallback(const std::string& message)
{
    Log(message, Level::WARN);
}

void ServiceSession::ExceptionCallback(ExceptionCode code, const std::string& message, const std::string& uuid)
{
    // Logged only: an exception message is not taken as the answer to a scan, so one that is
    // waiting goes on waiting.
    Log("Exception occured: " + message + " [ " + std::to_string(code) + ", " + uuid + " ]", Level::WARN);
}

void ServiceSession::TagScanProcessedCallback(const Direction& direction)
{
    Log("Tag scan processed. Direction: " + direction.GetText(), Level::INFO);
    // The answer names no punch. The receiver has to decide whether it belongs to the scan now
    // waiting or to an earlier one.
    if (listener_.tagScanAnswer) {
        SAnswer answer;
        answer.kind = EAnswerKind::TagScanProcessed;
        answer.detail = direction.GetText();
        listener_.tagScanAnswer(answer);
    }
}

void ServiceSession::TagScanErrorCallback()
{
    Log("Tag scan error occured!", Level::WARN);
    if (listener_.tagScanAnswer) {
        SAnswer answer;
        answer.kind = EAnswerKind::TagScanError;
        listener_.tagScanAnswer(answer);
    }
}

void ServiceSession::UpdateTagsCallback()
{
    Log("Scheduling request for tag id's list update.", Level::INFO);
    // Only schedules the request. The result arrives later in TagList::OnUpdateAllowedTags, or in
    // OnError, which leaves the present list in use.
    tagList_->ScheduleGetIotTags(1000);
}

// ---- allowed tag list ----

void ServiceSession::TagList::OnUpdateAllowedTags(const std::vector<std::string>& tags)
{
    session_.UpdateAllowedTags(tags);
}

void ServiceSession::TagList::OnError(const std::string& url, const Transport::HTTP::Response::TStatus& status,
                                      const std::string& body)
{
    // A failed fetch of the list concerns nobody at the reader: logged, no beep.
    std::string message = "Error occured on request: " + url + "\n\tstatus:\t" + std::to_string(status.code) + " [ " +
                          status.text + " ].";
    if (!body.empty()) {
        message += "\n\tbody:\t" + body;
    }
    session_.Log(message, Level::ERROR);
}

void ServiceSession::TagList::OnFatal(const std::string& message)
{
    session_.Log(message, Level::FATAL);
}

void ServiceSession::UpdateAllowedTags(const std::vector<std::string>& tags)
{
    Log("Updated list of: " + std::to_string(tags.size()) + " tags.", Level::INFO);
    std::string list = "List of updated tags:";
    for (const std::string& tag : tags) {
        list += "\n\t" + tag;
    }
    Log(list, Level::DEBUG);
    // Saved before allowedTagsMutex_ is taken, so that a slow disk does not hold up Check. A
    // failed save is logged inside, and the new list is used all the same.
    SaveTagsList(tags);
    std::lock_guard<std::mutex> lock(allowedTagsMutex_);
    // The whole list is replaced, not merged: a tag missing from the new one is refused from now
    // on, and an empty one makes Check return Empty.
    allowedTags_ = tags;
}

void ServiceSession::LoadStoredTagsList()
{
    std::string directory;
    std::string key;
    {
        std::lock_guard<std::mutex> lock(storageMutex_);
        // Both settings are copied under the lock and the file is read without it. The default
        // stands in for an empty directory here without being stored, while SaveTagsList does
        // store it.
        directory = tagsListDirectory_.empty() ? std::string(kDefaultTagsListDirectory) : tagsListDirectory_;
        key = storageKey_;
    }
    std::optional<TagsList> stored;
    try {
        stored = TagsListStorage(directory, key).Load();
    } catch (const std::exception& error) {
        Log(std::string("Stored tags list not read: ") + error.what(), Level::ERROR);
    }
    // Reached both when there is no list and when reading it threw; either way the list in memory
    // stays as it was.
    if (!stored) {
        Log("No stored tags list found.", Level::INFO);
        return;
    }
    Log("Found stored tags list.", Level::INFO);
    std::lock_guard<std::mutex> lock(allowedTagsMutex_);
    allowedTags_ = stored->GetTags();
}

void ServiceSession::SaveTagsList(const std::vector<std::string>& tags)
{
    std::string directory;
    std::string key;
    {
        std::lock_guard<std::mutex> lock(storageMutex_);
        if (tagsListDirectory_.empty()) {
            tagsListDirectory_ = kDefaultTagsListDirectory;
            Log("Tags list storage path not provided! Setting default value: " + tagsListDirectory_, Level::WARN);
        }
        directory = tagsListDirectory_;
        key = storageKey_;
    }
    // The error_code overload does not throw. The check only decides whether the line is logged.
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error)) {
        Log("Creating storage path: " + directory, Level::INFO);
    }
    try {
        // Creates the directory (and its parents) when missing.
        TagsListStorage(directory, key).Save(TagsList(tags));
    } catch (const std::exception& failure) {
        Log(std::string("Tags list not saved: ") + failure.what(), Level::ERROR);
    }
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
