#include "tarnweld/tna/TNAClient.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include <rapidjson/document.h>

#include "tarnweld/tna/ServiceRequests.h"
#include "tarnweld/tna/TagsListStorage.h"
#include "tarnweld/transport/rest/Request.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

namespace {

using Level = Log::LogLevel;
using Transport::HTTP::Request;
using Transport::HTTP::Response;

constexpr const char* kLogName = "TNA client";

}  // namespace

TNAClient::TNAClient()
    : Log::LogClientProxy(kLogName),
      tagsListDirectory_(kDefaultTagsListDirectory),
      uploader_(ServiceRequests::ServiceConfig("/etc/ssl/certs/"))
{
    // The stored list is read once the storage key and the configured
    // directory are known (SetupTagsListStoragePath).
}

TNAClient::~TNAClient()
{
    // No Socket.IO callback may reach a half-destroyed client.
    ShutdownClient();
    {
        std::lock_guard<std::mutex> lock(timersMutex_);
        CancelTimer(authorizationTimer_);
        CancelTimer(backupTimer_);
    }
    StopGetIotTags();
    SwitchOffLedsAtShutdown();
}

// ---- set-up ----

void TNAClient::SetupLedName(const std::string& name)
{
    try {
        SetLedName(name);
    } catch (const std::exception& error) {
        Log(std::string("Led name not taken: ") + error.what(), Level::ERROR);
    }
}

void TNAClient::SetupTNARestServiceURL(const std::string& url)
{
    // The paths start with "/": a base ending in "/" (the default endpoint
    // is "/") would make them start with "//".
    std::string base = url;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    restUrl_ = base;
    TNAClientREST::SetBaseUrl(base);
}

void TNAClient::SetupTNASocketIoServiceURL(const std::string& url)
{
    TNAClientSIO::SetBaseUrl(url);
}

void TNAClient::SetupStorageKey(const std::string& key)
{
    std::lock_guard<std::mutex> lock(storageMutex_);
    storageKey_ = key;
}

void TNAClient::SetupBackupStorage(const std::string& path)
{
    std::lock_guard<std::mutex> lock(storageMutex_);
    backupStorage_ = std::make_shared<BackupStorage>(path, storageKey_);
}

void TNAClient::SetupTagsListStoragePath(const std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(storageMutex_);
        tagsListDirectory_ = path;
    }
    LoadStoredTagsList();
}

void TNAClient::SetupBackupTimerInterval(unsigned seconds)
{
    backupSendIntervalS_ = seconds;
}

void TNAClient::SetupActivityRegistrationApi(UsedRegistrationApi api)
{
    registrationApi_ = api;
}

void TNAClient::SetRequestTimeout(long seconds)
{
    requestTimeoutS_ = seconds;
    TNAClientREST::SetRequestTimeout(seconds);
}

void TNAClient::SetCaPath(const std::string& caPath)
{
    TNAClientREST::SetCaPath(caPath);
    SetSIOCaPath(caPath);
    std::lock_guard<std::mutex> lock(backupMutex_);
    uploader_.Initialize(ServiceRequests::ServiceConfig(caPath));
}

std::vector<std::string> TNAClient::GetAllowedTags()
{
    std::lock_guard<std::mutex> lock(allowedTagsMutex_);
    return allowedTags_;
}

std::string TNAClient::GetTagsListDirectory()
{
    std::lock_guard<std::mutex> lock(storageMutex_);
    return tagsListDirectory_;
}

void TNAClient::UpdateAuthorizationToken(const std::vector<std::uint8_t>& raw)
{
    UpdateAuthorizationToken(std::string(raw.begin(), raw.end()));
}

void TNAClient::UpdateAuthorizationToken(const std::string& raw)
{
    TNAClientREST::UpdateAuthorizationToken(raw);
    TNAClientSIO::UpdateAuthorizationToken(raw);
}

// ---- punches ----

void TNAClient::HandleTagScan(const TagPunch& punch)
{
    Log("Handling tag " + punch.ToString(), Level::DEBUG);
    bool haveAllowedTags = false;
    {
        std::lock_guard<std::mutex> lock(allowedTagsMutex_);
        haveAllowedTags = !allowedTags_.empty();
    }
    if (IsAuthorized() || haveAllowedTags) {
        if (mode_ == Online) {
            HandleOnline(punch);
        } else {
            HandleOffline(punch);
        }
    } else {
        HandleNoAuth(punch);
    }
}

void TNAClient::HandleOnline(const TagPunch& punch)
{
    switch (registrationApi_.load()) {
        case Rest:
            PerformRESTTransfer(punch);
            break;
        case SocketIo:
            PerformSIOTransfer(punch);
            break;
        default:
            Log("TNA client has no default activity register api.", Level::ERROR);
            break;
    }
}

void TNAClient::PerformRESTTransfer(const TagPunch& punch)
{
    const SAnswer answer = SendActivity(punch);
    const SVerdict verdict = Judge(EExchange::Registration, answer);
    switch (verdict.outcome) {
    case EOutcome::Done:
        Log("Request performed.", Level::DEBUG);
        ReportRegistered(answer);
        break;
    case EOutcome::Refused:
        // The service refuses this punch: the person hears it, and it is not kept.
        OnError(ActivityUrl(), Response::TStatus{answer.status, Response::ReasonText(answer.status)}, answer.body);
        Log("Request performed.", Level::DEBUG);
        break;
    case EOutcome::Keep:
    case EOutcome::Split:
        if (answer.kind == EAnswerKind::Status) {
            OnFatal("Request `PostIotActivity` failed with status code: " + std::to_string(answer.status));
        } else {
            OnFatal("Request `PostIotActivity` failed with exception:" + answer.detail);
            Log("Request timed out.", Level::WARN);
        }
        Log("Service not available.", Level::WARN);
        Log("Tag " + punch.ToString() + " kept: " + verdict.meaning + ".", Level::WARN);
        if (verdict.reauthorize) {
            ScheduleAuthorization();
        }
        BackupOrThrow(punch);
        break;
    }
}

void TNAClient::ReportRegistered(const SAnswer& answer)
{
    // Registered whatever the body says; a body that is not the expected
    // JSON is worth one line, and no signal but the tap's.
    rapidjson::Document document;
    document.Parse(answer.body.c_str(), answer.body.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("direction") ||
        !document["direction"].IsString()) {
        Log("Activity registered, but the answer could not be read (" + Describe(answer) + "): " + answer.body,
            Level::WARN);
        return;
    }
    OnActivitySent(document["direction"].GetString());
}

void TNAClient::PerformSIOTransfer(const TagPunch& punch)
{
    // Held until its answer; backed up if the connection goes or the answer
    // does not come in time.
    {
        std::lock_guard<std::mutex> lock(heldMutex_);
        held_.push_back({punch, std::chrono::steady_clock::now()});
    }
    try {
        TagScan(punch);
    } catch (const std::exception& error) {
        Log(std::string("Tag scan not sent: ") + error.what(), Level::ERROR);
        BackupHeldTagScans();
    }
    if (!IsConnected() || mode_ != Online) {
        // The connection went while the punch was being emitted.
        BackupHeldTagScans();
    }
}

bool TNAClient::ReleaseHeldTagScan()
{
    std::lock_guard<std::mutex> lock(heldMutex_);
    if (held_.empty()) {
        return false;
    }
    held_.pop_front();
    return true;
}

std::size_t TNAClient::GetHeldTagScanCount()
{
    std::lock_guard<std::mutex> lock(heldMutex_);
    return held_.size();
}

void TNAClient::ExpireHeldTagScans()
{
    const auto limit = std::chrono::seconds(std::max<long>(requestTimeoutS_.load(), 1));
    const auto now = std::chrono::steady_clock::now();
    std::vector<TagPunch> expired;
    {
        std::lock_guard<std::mutex> lock(heldMutex_);
        while (!held_.empty() && now - held_.front().sent >= limit) {
            expired.push_back(held_.front().punch);
            held_.pop_front();
        }
    }
    for (const TagPunch& punch : expired) {
        Log("No answer to tag scan " + punch.ToString() + ". Backing it up.", Level::WARN);
        BackupData(punch);
    }
}

void TNAClient::BackupHeldTagScans()
{
    std::deque<SHeldTagScan> held;
    {
        std::lock_guard<std::mutex> lock(heldMutex_);
        held.swap(held_);
    }
    for (const SHeldTagScan& entry : held) {
        Log("Tag scan " + entry.punch.ToString() + " not answered. Backing it up.", Level::WARN);
        BackupData(entry.punch);
    }
}

void TNAClient::HandleOffline(const TagPunch& punch)
{
    bool empty = false;
    bool allowed = false;
    {
        std::lock_guard<std::mutex> lock(allowedTagsMutex_);
        empty = allowedTags_.empty();
        allowed = std::find(allowedTags_.begin(), allowedTags_.end(), punch.GetTagId()) != allowedTags_.end();
    }
    if (empty) {
        Log("TNA client list of allowed tags is empty.", Level::WARN);
        BuzzerSignalNoSync();
    } else if (allowed) {
        Log("Tag " + punch.ToString() + " allowed.", Level::DEBUG);
    } else {
        Log("Tag " + punch.ToString() + " NOT allowed!", Level::WARN);
        BuzzerSignalNoAccess();
    }
    Log("TNA device in 'offline' mode.", Level::WARN);
    BackupOrThrow(punch);
}

void TNAClient::HandleNoAuth(const TagPunch& /*punch*/)
{
    Log("TNA client not authorized.", Level::WARN);
    BuzzerSignalNoAuth();
}

bool TNAClient::BackupData(const TagPunch& punch)
{
    std::shared_ptr<BackupStorage> storage;
    {
        std::lock_guard<std::mutex> lock(storageMutex_);
        storage = backupStorage_;
    }
    if (!storage) {
        Log("Backup system not initialized!", Level::ERROR);
        return false;
    }
    Log("Backup set for tag id: " + punch.GetTagId(), Level::DEBUG);
    try {
        storage->Save(punch);
        return true;
    } catch (const BackupStorageException& error) {
        Log(std::string("Backup storage exception occured: ") + error.what(), Level::ERROR);
    } catch (const std::exception& error) {
        Log(std::string("Backup storage exception occured: ") + error.what(), Level::ERROR);
    }
    return false;
}

void TNAClient::BackupOrThrow(const TagPunch& punch)
{
    bool haveStorage = false;
    {
        std::lock_guard<std::mutex> lock(storageMutex_);
        haveStorage = static_cast<bool>(backupStorage_);
    }
    // A storage that failed to write: the punch goes back to the
    // application's queue instead of being lost.
    if (!BackupData(punch) && haveStorage) {
        throw ActivityRegistrationException();
    }
}

// ---- authorization and modes ----

void TNAClient::CancelTimer(std::unique_ptr<Timer>& timer)
{
    if (timer) {
        timer->Cancel();
        timer.reset();
    }
}

void TNAClient::ScheduleAuthorization()
{
    LedSignalNoAuthorization();
    std::lock_guard<std::mutex> lock(timersMutex_);
    CancelTimer(authorizationTimer_);
    authorizationTimer_ = std::make_unique<Timer>([this] { PerformAuthorization(); }, kAuthorizationRetryMs, true,
                                                  true, kAuthorizationTimerName);
}

void TNAClient::PerformAuthorization()
{
    const std::string token = TNAClientSIO::GetAuthorizationToken();
    if (token.empty()) {
        Log("Authorization token is empty.", Level::DEBUG);
        return;
    }
    Log("Attempting authorization.", Level::DEBUG);
    Authorize(token);
}

void TNAClient::SetOnlineMode()
{
    Log("setting mode: ONLINE", Level::INFO);
    mode_ = Online;
}

void TNAClient::SetOfflineMode()
{
    Log("setting mode: OFFLINE", Level::INFO);
    mode_ = Offline;
    std::lock_guard<std::mutex> lock(timersMutex_);
    CancelTimer(authorizationTimer_);
    CancelTimer(backupTimer_);
}

void TNAClient::SetupBackupHandleTimer()
{
    std::lock_guard<std::mutex> lock(timersMutex_);
    CancelTimer(backupTimer_);
    backupTimer_ = std::make_unique<Timer>([this] { BackupHandler(); }, backupSendIntervalS_ * 1000, true, true,
                                           kBackupTimerName);
}

// ---- backup upload ----

void TNAClient::BackupHandler()
{
    std::lock_guard<std::mutex> lock(backupMutex_);
    if (mode_ != Online) {
        return;
    }
    // Nothing may end the timer: one bad file or a failed upload only
    // postpones the rest to the next interval.
    try {
        UploadBackupData();
    } catch (const std::exception& error) {
        Log(std::string("Error occured while handling backup data: ") + error.what(), Level::ERROR);
    } catch (...) {
        Log("Error occured while handling backup data.", Level::ERROR);
    }
}

void TNAClient::UploadBackupData()
{
    std::shared_ptr<BackupStorage> storage;
    {
        std::lock_guard<std::mutex> lock(storageMutex_);
        storage = backupStorage_;
    }
    if (!storage) {
        Log("Backup system not initialized!", Level::ERROR);
        return;
    }
    std::vector<BackupStorage::TBackup> backups;
    try {
        // Unreadable files are quarantined by the storage; the rest come back.
        backups = storage->Load();
    } catch (const BackupStorageException& error) {
        Log(std::string("Backup storage exception occured: ") + error.what(), Level::ERROR);
        return;
    }
    if (backups.empty()) {
        return;
    }
    Log("Loaded " + std::to_string(backups.size()) + " backup items.", Level::INFO);
    UploadBatches(*storage, backups);
}

void TNAClient::UploadBatches(BackupStorage& storage, const std::vector<BackupStorage::TBackup>& backups)
{
    // Batches still to send, the next one at the back.
    std::vector<std::vector<BackupStorage::TBackup>> pending{backups};
    const auto pushInOrder = [&pending](std::vector<std::vector<BackupStorage::TBackup>> parts) {
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    while (!pending.empty()) {
        const std::vector<BackupStorage::TBackup> batch = std::move(pending.back());
        pending.pop_back();
        std::vector<TagPunch> punches;
        punches.reserve(batch.size());
        for (const auto& backup : batch) {
            punches.push_back(backup.second);
        }
        const SAnswer answer = UploadScans(punches);
        const SVerdict verdict = Judge(EExchange::Upload, answer);
        switch (verdict.outcome) {
        case EOutcome::Done:
            // Exactly the files that this upload carried; a punch backed up
            // meanwhile waits for the next pass.
            RemoveBackups(storage, batch);
            break;
        case EOutcome::Refused:
            if (batch.size() == 1) {
                QuarantineBackup(batch.front());
            } else {
                // Which punch the service refuses shows only when it is sent alone.
                Log("Backup batch refused. Sending the items one by one.", Level::WARN);
                std::vector<std::vector<BackupStorage::TBackup>> singles;
                for (const auto& backup : batch) {
                    singles.push_back({backup});
                }
                pushInOrder(std::move(singles));
            }
            break;
        case EOutcome::Split:
            if (batch.size() == 1) {
                Log("Backup item " + batch.front().second.ToString() + " too large for the service. Kept.",
                    Level::ERROR);
            } else {
                const auto middle = batch.begin() + static_cast<std::ptrdiff_t>(batch.size() / 2);
                pushInOrder({std::vector<BackupStorage::TBackup>(batch.begin(), middle),
                             std::vector<BackupStorage::TBackup>(middle, batch.end())});
            }
            break;
        case EOutcome::Keep:
            if (verdict.reauthorize) {
                ScheduleAuthorization();
            }
            // The service is in trouble: the rest waits for the next pass.
            Log("Backup has been kept.", Level::WARN);
            return;
        }
    }
}

SAnswer TNAClient::UploadScans(const std::vector<TagPunch>& punches)
{
    Transport::HTTP::Request request = ServiceRequests::Build(Request::PUT, restUrl_ + ServiceRequests::kScansPath,
                                                              TNAClientREST::GetAuthorizationToken(), requestTimeoutS_,
                                                              ServiceRequests::ScansBody(punches));
    const SAnswer answer = ServiceRequests::Exchange(uploader_, request);
    if (answer.kind != EAnswerKind::Status) {
        Log("Error occured while sending backup data! Backup has ben kept. " + answer.detail, Level::ERROR);
    } else if (answer.status / 100 != 2) {
        std::string line = "Upload of " + std::to_string(punches.size()) +
                           " backup items answered with status code: " + std::to_string(answer.status);
        if (!answer.body.empty()) {
            line += "\n\tbody:\t" + answer.body;
        }
        Log(line, Level::ERROR);
    }
    return answer;
}

void TNAClient::RemoveBackups(BackupStorage& storage, const std::vector<BackupStorage::TBackup>& backups)
{
    for (const auto& backup : backups) {
        try {
            storage.RemoveBackup(backup);
        } catch (const BackupStorageException& error) {
            Log(std::string("Backup storage exception occured: ") + error.what(), Level::ERROR);
        }
    }
}

void TNAClient::QuarantineBackup(const BackupStorage::TBackup& backup)
{
    namespace fs = std::filesystem;
    const fs::path file(backup.first);
    const fs::path directory = file.parent_path() / BackupStorage::kQuarantineDirectory;
    std::error_code error;
    fs::create_directories(directory, error);
    if (!error) {
        fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace, error);
    }
    if (!error) {
        fs::rename(file, directory / file.filename(), error);
    }
    if (error) {
        Log("Refused backup item " + backup.second.ToString() + " could not be quarantined: " + error.message(),
            Level::ERROR);
        return;
    }
    Log("The service refused backup item " + backup.second.ToString() + ". Moved to quarantine: " +
            (directory / file.filename()).string(),
        Level::ERROR);
}

// ---- allowed tag list ----

void TNAClient::LoadStoredTagsList()
{
    std::string directory;
    std::string key;
    {
        std::lock_guard<std::mutex> lock(storageMutex_);
        directory = tagsListDirectory_.empty() ? std::string(kDefaultTagsListDirectory) : tagsListDirectory_;
        key = storageKey_;
    }
    std::optional<TagsList> stored;
    try {
        stored = TagsListStorage(directory, key).Load();
    } catch (const std::exception& error) {
        Log(std::string("Stored tags list not read: ") + error.what(), Level::ERROR);
    }
    if (!stored) {
        Log("No stored tags list found.", Level::INFO);
        return;
    }
    Log("Found stored tags list.", Level::INFO);
    std::lock_guard<std::mutex> lock(allowedTagsMutex_);
    allowedTags_ = stored->GetTags();
}

void TNAClient::SaveTagsList(const std::vector<std::string>& tags)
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

// ---- REST results ----

void TNAClient::OnActivitySent(const std::string& direction)
{
    Log("Activity registered. Direction: " + direction, Level::INFO);
    if (direction == "IN") {
        BuzzerSignalEntrance();
    } else if (direction == "OUT") {
        BuzzerSignalLeave();
    } else {
        Log("Unrecognized direction: " + direction, Level::WARN);
    }
}

void TNAClient::OnError(const std::string& url, const Response::TStatus& status, const std::string& body)
{
    std::string message = "Error occured on request: " + url + "\n\tstatus:\t" + std::to_string(status.code) +
                          " [ " + status.text + " ].";
    if (!body.empty()) {
        message += "\n\tbody:\t" + body;
    }
    Log(message, Level::ERROR);
    BuzzerSignalNoAccess();
}

void TNAClient::OnFatal(const std::string& message)
{
    Log(message, Level::FATAL);
}

void TNAClient::OnUpdateAllowedTags(const std::vector<std::string>& tags)
{
    Log("Updated list of: " + std::to_string(tags.size()) + " tags.", Level::INFO);
    std::string list = "List of updated tags:";
    for (const std::string& tag : tags) {
        list += "\n\t" + tag;
    }
    Log(list, Level::DEBUG);
    SaveTagsList(tags);
    std::lock_guard<std::mutex> lock(allowedTagsMutex_);
    allowedTags_ = tags;
}

// ---- Socket.IO results ----

void TNAClient::ErrorCallback(const std::string& message)
{
    Log(message, Level::WARN);
}

void TNAClient::ExceptionCallback(ExceptionCode code, const std::string& message, const std::string& uuid)
{
    Log("Exception occured: " + message + " [ " + std::to_string(code) + ", " + uuid + " ]", Level::WARN);
}

void TNAClient::OnUnauthorizedException()
{
    LedSignalAuthorizationFailed();
    Log("Authorization failed!", Level::ERROR);
}

void TNAClient::TagScanProcessedCallback(const Direction& direction)
{
    ReleaseHeldTagScan();
    Log("Tag scan processed. Direction: " + direction.GetText(), Level::INFO);
    if (direction.GetValue() == Direction::kIn) {
        BuzzerSignalEntrance();
    } else if (direction.GetValue() == Direction::kOut) {
        BuzzerSignalLeave();
    }
}

void TNAClient::TagScanErrorCallback()
{
    ReleaseHeldTagScan();
    Log("Tag scan error occured!", Level::WARN);
    BuzzerSignalNoAccess();
}

void TNAClient::UpdateTagsCallback()
{
    Log("Scheduling request for tag id's list update.", Level::INFO);
    ScheduleGetIotTags(1000);
}

void TNAClient::AuthorizedCallback()
{
    SetOnlineMode();
    Log("authorized.", Level::INFO);
    {
        std::lock_guard<std::mutex> lock(timersMutex_);
        CancelTimer(authorizationTimer_);
    }
    SetupBackupHandleTimer();
    UpdateTagsCallback();
    LedSignalAuthorized();
}

// ---- connection ----

void TNAClient::OnConnected()
{
    Log("connected to service.", Level::INFO);
    Log("Scheduling authorization.", Level::INFO);
    ScheduleAuthorization();
}

void TNAClient::OnConnectionEstablished()
{
    Log("connection established.", Level::INFO);
}

void TNAClient::OnConnectionClosed()
{
    SetOfflineMode();
    BackupHeldTagScans();
    LedSignalDisconnected();
    Log("connection closed.", Level::INFO);
}

void TNAClient::OnConnectionDropped()
{
    SetOfflineMode();
    BackupHeldTagScans();
    LedSignalDisconnected();
    Log("connection dropped!", Level::ERROR);
}

void TNAClient::OnDisconnected()
{
    SetOfflineMode();
    BackupHeldTagScans();
    Log("disconnected from service.", Level::WARN);
    LedSignalDisconnected();
}

void TNAClient::OnReconnectScheduled()
{
    SetOfflineMode();
    BackupHeldTagScans();
    Log("reconnect scheduled.", Level::INFO);
    LedSignalConnectionLost();
}

void TNAClient::OnReconnectAttempt()
{
    Log("reconnecting...", Level::INFO);
}

void TNAClient::OnFail()
{
    BackupHeldTagScans();
    Log("connection failed.", Level::ERROR);
}

// ---- signals ----

void TNAClient::BuzzerSignalTagScan()
{
    Log("Buzzer signal: Tag scan", Level::DEBUG);
    SendBuzzerSignal({kShortBeepMs});
}

void TNAClient::BuzzerSignalEntrance()
{
    Log("Buzzer signal: Entrance", Level::DEBUG);
    SendBuzzerSignal({kShortBeepMs});
}

void TNAClient::BuzzerSignalLeave()
{
    Log("Buzzer signal: Leave", Level::DEBUG);
    SendBuzzerSignal({kShortBeepMs, kShortBeepMs});
}

void TNAClient::BuzzerSignalNoAccess()
{
    Log("Buzzer signal: NoAccess", Level::DEBUG);
    SendBuzzerSignal({kLongBeepMs});
}

void TNAClient::BuzzerSignalNoAuth()
{
    Log("Buzzer signal: NoAuth", Level::DEBUG);
    SendBuzzerSignal({kLongBeepMs, kLongBeepMs});
}

void TNAClient::BuzzerSignalNoSync()
{
    Log("Buzzer signal: NoSync", Level::DEBUG);
    SendBuzzerSignal({kLongBeepMs, kLongBeepMs, kLongBeepMs});
}

// The LED is driven through the hub; a failure there is logged and never
// reaches the caller (a Socket.IO or timer thread).
#define TNA_LED_SIGNAL(text, action)                                                   \
    Log("Led signal: " text, Level::DEBUG);                                            \
    try {                                                                              \
        action;                                                                        \
    } catch (const std::exception& error) {                                            \
        Log(std::string("Led signal " text " failed: ") + error.what(), Level::ERROR); \
    }

void TNAClient::LedSignalNoAuthorization()
{
    TNA_LED_SIGNAL("NoAuthorization", Blink(blue, kLedBlinkPeriodMs))
}

void TNAClient::LedSignalAuthorizationFailed()
{
    TNA_LED_SIGNAL("AuthorizationFailed", On(blue))
}

void TNAClient::LedSignalAuthorized()
{
    TNA_LED_SIGNAL("Authorized", On(green))
}

void TNAClient::LedSignalConnectionLost()
{
    TNA_LED_SIGNAL("ConnectionLost", On(red))
}

void TNAClient::LedSignalDisconnected()
{
    TNA_LED_SIGNAL("Disconnected", Off())
}

#undef TNA_LED_SIGNAL

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
