#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tarnweld/core/LogClient.h"
#include "tarnweld/tna/Indicators.h"
#include "tarnweld/tna/PunchJournal.h"
#include "tarnweld/tna/Registration.h"
#include "tarnweld/tna/ServiceSession.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// Takes each new punch from the journal, oldest first, once: registers it
// with the service when online, or decides on it locally when not, and
// gives the person the one signal that says how it went. What the answer
// means is the answer table's (ServiceAnswer): done and refused punches
// leave the journal, kept ones join the uploader's backlog. A kept punch is
// never registered again by the sender, so nothing here loops.
//
// Threads: its own thread runs the punches; HandleNow runs one on the
// caller's thread instead (tests). One punch at a time (sendMutex_).
class PunchSender {
public:
    PunchSender(PunchJournal& journal, ServiceSession& session, Indicators& indicators,
                std::shared_ptr<Log::ILogClient> log);
    ~PunchSender();

    PunchSender(const PunchSender&) = delete;
    PunchSender& operator=(const PunchSender&) = delete;

    // The registration interface in use, before Start().
    void SetRegistration(std::shared_ptr<IRegistration> registration);
    // A short text naming the interface, for a log line that names where a
    // refusal came from.
    void SetActivityUrl(const std::string& url) { activityUrl_ = url; }

    void Start();
    // Cancels a registration in progress and ends the thread; what was not
    // decided stays in the journal.
    void Stop();
    // A new punch is in the journal.
    void Wake();

    // Claims and handles this entry now; false when it was not fresh.
    bool HandleNow(const PunchJournal::SEntry& entry);

private:
    void Run();
    void Handle(const PunchJournal::SEntry& entry);
    void Register(const PunchJournal::SEntry& entry);
    void Registered(const PunchJournal::SEntry& entry, const SAnswer& answer);
    void Refused(const PunchJournal::SEntry& entry, const SAnswer& answer);
    void Kept(const PunchJournal::SEntry& entry, const SAnswer& answer, const SVerdict& verdict);
    void DecideOffline(const PunchJournal::SEntry& entry);
    void Log(const std::string& message, Log::LogLevel::ELogLevel level);

    PunchJournal& journal_;
    ServiceSession& session_;
    Indicators& indicators_;
    const std::shared_ptr<Log::ILogClient> log_;
    std::shared_ptr<IRegistration> registration_;  // set before Start()
    std::string activityUrl_;                      // set before Start()

    std::mutex sendMutex_;  // one punch at a time

    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool woken_ = false;     // guarded by wakeMutex_
    bool stopping_ = false;  // guarded by wakeMutex_
    std::thread thread_;
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
