/*
 * Carries each claimed punch to one decision and records it in the journal. Run, on the sender's
 * thread, and HandleNow, on the caller's, both claim an entry and pass it to Handle, which picks
 * Register or DecideOffline; the verdict on a registration then leads to Registered, Refused or
 * Kept. sendMutex_ is held for the whole handling, including the wait for the service, while
 * wakeMutex_ covers just the two flags and is never held during a registration. An exception on
 * the way ends in Keep.
 */
#include "tarnweld/tna/PunchSender.h"

#include <pthread.h>

#include <exception>

#include <rapidjson/document.h>

#include "tarnweld/transport/rest/Response.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

using Level = Log::LogLevel;

PunchSender::PunchSender(PunchJournal& journal, ServiceSession& session, Indicators& indicators,
                         std::shared_ptr<Log::ILogClient> log)
    : journal_(journal), session_(session), indicators_(indicators), log_(std::move(log))
{
}

PunchSender::~PunchSender()
{
    Stop();
}

void PunchSender::Log(const std::string& message, Log::LogLevel::ELogLevel level)
{
    if (log_) {
        log_->Log(message, level);
    }
}

void PunchSender::SetRegistration(std::shared_ptr<IRegistration> registration)
{
    registration_ = std::move(registration);
}

// Works once: with a running thread, or after Stop, it does nothing, because stopping_ is never
// cleared.
void PunchSender::Start()
{
    std::lock_guard<std::mutex> lock(wakeMutex_);
    if (thread_.joinable() || stopping_) {
        return;
    }
    thread_ = std::thread([this] { Run(); });
}

void PunchSender::Stop()
{
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        // The flag goes up before Cancel, so when the cancelled registration returns, the thread
        // finds it set and handles no further punch. A second Stop, such as the destructor's,
        // finds no thread to join.
        stopping_ = true;
    }
    wake_.notify_all();
    if (registration_) {
        registration_->Cancel();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

// The flag remembers a call made while the thread is busy. Several calls may merge into one, which
// is enough because Run empties the journal of new punches each time.
void PunchSender::Wake()
{
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

void PunchSender::Run()
{
    ::pthread_setname_np(::pthread_self(), "TNA punches");
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(wakeMutex_);
            // The wait is bounded: a punch added just before a missed wake-up
            // is still taken within a second.
            wake_.wait_for(lock, std::chrono::seconds(1), [this] { return woken_ || stopping_; });
            if (stopping_) {
                return;
            }
            // Cleared before the journal is drained: a Wake during the drain sets it again and the
            // next wait returns at once. Cleared afterwards, that call would be lost and its punch
            // would wait for the time-out.
            woken_ = false;
        }
        while (const auto entry = journal_.ClaimNext()) {
            {
                // Checked between punches, so Stop waits for the one being handled and not for the
                // whole queue.
                std::lock_guard<std::mutex> lock(wakeMutex_);
                if (stopping_) {
                    // Claimed but not handled: it stays on disk for the next run.
                    return;
                }
            }
            std::lock_guard<std::mutex> sending(sendMutex_);
            try {
                Handle(*entry);
            } catch (const std::exception& error) {
                // Whatever went wrong, the punch is not lost: it joins the backlog.
                Log("Errors occured during tag scan. Keeping tag " + entry->punch.ToString() + ": " + error.what(),
                    Level::WARN);
                journal_.Keep(entry->id);
            }
        }
    }
}

// The claim settles the race with the sender's thread: whoever claims first handles the punch.
// True means that it was handled here, not that it was registered; a punch kept after an exception
// also gives true.
bool PunchSender::HandleNow(const PunchJournal::SEntry& entry)
{
    std::lock_guard<std::mutex> sending(sendMutex_);
    if (!journal_.Claim(entry.id)) {
        return false;
    }
    try {
        Handle(entry);
    } catch (const std::exception& error) {
        Log("Errors occured during tag scan. Keeping tag " + entry.punch.ToString() + ": " + error.what(), Level::WARN);
        journal_.Keep(entry.id);
    }
    return true;
}

void PunchSender::Handle(const PunchJournal::SEntry& entry)
{
    Log("Handling tag " + entry.punch.ToString(), Level::DEBUG);
    if (!session_.CanDecide()) {
        // Neither authorized nor holding a list: nothing can be said about
        // the punch now, but it is kept and goes up once the gateway is
        // authorized.
        Log("TNA client not authorized.", Level::WARN);
        indicators_.Play(EBuzzerSignal::NoAuth);
        journal_.Keep(entry.id);
        return;
    }
    // Without a registration interface even an online gateway decides by its list. Past this check
    // registration_ is not null, which Register and Kept rely on.
    if (session_.IsOnline() && registration_) {
        Register(entry);
    } else {
        DecideOffline(entry);
    }
}

void PunchSender::Register(const PunchJournal::SEntry& entry)
{
    const SAnswer answer = registration_->Register(entry.punch);
    const SVerdict verdict = Judge(EExchange::Registration, answer);
    switch (verdict.outcome) {
    case EOutcome::Done:
        Registered(entry, answer);
        break;
    case EOutcome::Refused:
        Refused(entry, answer);
        break;
    case EOutcome::Keep:
    // A single punch cannot be split, so this verdict is treated like Keep.
    case EOutcome::Split:
        Kept(entry, answer, verdict);
        break;
    }
}

void PunchSender::Registered(const PunchJournal::SEntry& entry, const SAnswer& answer)
{
    // Comes first because the service has the punch: an unreadable body or an unknown direction
    // below affects only the log and the signal.
    journal_.Remove(entry.id);
    if (answer.kind == EAnswerKind::TagScanProcessed) {
        // "Tag scan processed. Direction: ..." was logged as it arrived.
        if (answer.detail == "IN") {
            indicators_.Play(EBuzzerSignal::Entrance);
        } else if (answer.detail == "OUT") {
            indicators_.Play(EBuzzerSignal::Leave);
        }
        return;
    }
    Log("Request performed.", Level::DEBUG);
    // Registered whatever the body says; a body that is not the expected
    // JSON is worth one line, and no signal but the tap's.
    rapidjson::Document document;
    document.Parse(answer.body.c_str(), answer.body.size());
    // The order matters: members may be looked up only in an object, and the value read as a
    // string only once it is known to be one. A body of {"direction":"IN"} passes and plays
    // Entrance; {"direction":5} stops here with a warning.
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("direction") ||
        !document["direction"].IsString()) {
        Log("Activity registered, but the answer could not be read (" + Describe(answer) + "): " + answer.body,
            Level::WARN);
        return;
    }
    const std::string direction = document["direction"].GetString();
    Log("Activity registered. Direction: " + direction, Level::INFO);
    if (direction == "IN") {
        indicators_.Play(EBuzzerSignal::Entrance);
    } else if (direction == "OUT") {
        indicators_.Play(EBuzzerSignal::Leave);
    } else {
        Log("Unrecognized direction: " + direction, Level::WARN);
    }
}

void PunchSender::Refused(const PunchJournal::SEntry& entry, const SAnswer& answer)
{
    // The service refuses this punch: the person hears it, and it is not kept.
    journal_.Remove(entry.id);
    // Only an HTTP status has a code and a body to report; other refusals go straight to the
    // signal.
    if (answer.kind == EAnswerKind::Status) {
        const std::string reason = Transport::HTTP::Response::ReasonText(answer.status);
        std::string message = "Error occured on request: " + activityUrl_ + "\n\tstatus:\t" +
                              std::to_string(answer.status) + " [ " + reason + " ].";
        if (!answer.body.empty()) {
            message += "\n\tbody:\t" + answer.body;
        }
        Log(message, Level::ERROR);
        Log("Request performed.", Level::DEBUG);
    }
    indicators_.Play(EBuzzerSignal::NoAccess);
}

// Puts the punch in the backlog before anything else, then picks the log lines by how the exchange
// failed. The interface is asked only when there was neither a status nor a failure to send, to
// tell a failed request from a missing Socket.IO answer. No signal is played.
void PunchSender::Kept(const PunchJournal::SEntry& entry, const SAnswer& answer, const SVerdict& verdict)
{
    journal_.Keep(entry.id);
    if (answer.kind == EAnswerKind::Status) {
        Log("Request `PostIotActivity` failed with status code: " + std::to_string(answer.status), Level::FATAL);
        Log("Service not available.", Level::WARN);
    } else if (answer.kind == EAnswerKind::NotSent) {
        Log("Tag scan not sent: " + answer.detail + ".", Level::WARN);
    } else if (registration_->IsRest()) {
        Log("Request `PostIotActivity` failed with exception:" + answer.detail, Level::FATAL);
        Log("Request timed out.", Level::WARN);
        Log("Service not available.", Level::WARN);
    } else {
        Log("Tag scan " + entry.punch.ToString() + " not answered: " + Describe(answer) + ".", Level::WARN);
    }
    Log("Tag " + entry.punch.ToString() + " kept for the upload: " + verdict.meaning + ".", Level::WARN);
    // Asked for after Keep, so the punch is already in the backlog when authorization starts
    // again.
    if (verdict.reauthorize) {
        session_.ScheduleAuthorization();
    }
}

// The list decides only the signal and the log line. In all three cases the punch is kept, so one
// that is not on the list still goes to the service with the upload, and an allowed one gets no
// signal from here.
void PunchSender::DecideOffline(const PunchJournal::SEntry& entry)
{
    switch (session_.Check(entry.punch.GetTagId())) {
    case ServiceSession::EListDecision::Empty:
        Log("TNA client list of allowed tags is empty.", Level::WARN);
        indicators_.Play(EBuzzerSignal::NoSync);
        break;
    case ServiceSession::EListDecision::Allowed:
        Log("Tag " + entry.punch.ToString() + " allowed.", Level::DEBUG);
        break;
    case ServiceSession::EListDecision::NotAllowed:
        Log("Tag " + entry.punch.ToString() + " NOT allowed!", Level::WARN);
        indicators_.Play(EBuzzerSignal::NoAccess);
        break;
    }
    Log("TNA device in 'offline' mode.", Level::WARN);
    journal_.Keep(entry.id);
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
