#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tarnweld/core/LogClient.h"
#include "tarnweld/tna/Buzzer.h"
#include "tarnweld/tna/Led.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// What the person at the reader hears.
enum class EBuzzerSignal { TagScan, Entrance, Leave, NoAccess, NoAuth, NoSync };
// What the status LED shows about the connection.
enum class ELedSignal { NoAuthorization, AuthorizationFailed, Authorized, ConnectionLost, Disconnected };

// The buzzer and the LED, fed by outcomes. Each plays on a thread of its
// own, so that a signal never holds whoever gives it: a long-long-long
// buzzer pattern takes 3 s, an LED command waits for the hub.
//
// Buzzer signals play in the order given, each whole; when more than
// kMaxQueuedBuzzerSignals wait, the oldest waiting ones are dropped (they
// would come too late to mean anything). The LED shows the latest signal
// given: one that is replaced before it was shown is skipped.
//
// Threads: Play and Show from any thread; the buzzer thread owns the Buzzer
// while it runs, the LED thread the Led. One mutex guards both queues.
class Indicators {
public:
    static constexpr std::size_t kMaxQueuedBuzzerSignals = 8;
    static constexpr unsigned kLedBlinkPeriodMs = 250;

    explicit Indicators(std::shared_ptr<Log::ILogClient> log);
    ~Indicators();

    Indicators(const Indicators&) = delete;
    Indicators& operator=(const Indicators&) = delete;

    // Set-up of the devices, before signals are given.
    Buzzer& GetBuzzer() { return buzzer_; }
    Led& GetLed() { return led_; }

    // Queue a signal; returns at once.
    void Play(EBuzzerSignal signal);
    void Show(ELedSignal signal);

    // Every LED off now, on the caller's thread (the stop, while the path to
    // the gateway device still works); later LED signals are dropped.
    void SwitchLedsOff();

    // Until everything queued has been played, or the bound passed. Tests.
    bool WaitIdle(std::chrono::milliseconds bound);

    static const char* Name(EBuzzerSignal signal);
    static const char* Name(ELedSignal signal);
    static Buzzer::TSignal Beeps(EBuzzerSignal signal);

private:
    void BuzzerThread();
    void LedThread();
    void Apply(ELedSignal signal);
    void Log(const std::string& message, Log::LogLevel::ELogLevel level);

    const std::shared_ptr<Log::ILogClient> log_;
    Buzzer buzzer_;
    Led led_;

    // Held while an LED signal is applied, so that SwitchLedsOff has the
    // last word.
    std::mutex ledMutex_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<EBuzzerSignal> buzzerQueue_;  // guarded by mutex_
    bool buzzerBusy_ = false;                // guarded by mutex_
    std::optional<ELedSignal> ledPending_;   // guarded by mutex_
    bool ledBusy_ = false;                   // guarded by mutex_
    bool ledsOff_ = false;                   // guarded by mutex_: after SwitchLedsOff
    bool stopping_ = false;                  // guarded by mutex_
    std::thread buzzerThread_;
    std::thread ledThread_;
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
