/*
 * Plays buzzer and LED signals on two worker threads, so callers do not wait for beeps or for the
 * hub. Play queues buzzer signals in order, while Show keeps just the newest LED signal. mutex_
 * guards the queue, the pending signal and the flags; ledMutex_ is held while the LEDs are driven.
 * Whoever needs both takes ledMutex_ first.
 */
#include "tarnweld/tna/Indicators.h"

#include <pthread.h>

#include <exception>

namespace Tarnweld {
namespace Applications {
namespace TNA {

using Level = Log::LogLevel;

constexpr std::size_t Indicators::kMaxQueuedBuzzerSignals;
constexpr unsigned Indicators::kLedBlinkPeriodMs;

Indicators::Indicators(std::shared_ptr<Log::ILogClient> log) : log_(std::move(log))
{
    // Started in the constructor body, when the members that the threads use have been
    // constructed.
    buzzerThread_ = std::thread([this] { BuzzerThread(); });
    ledThread_ = std::thread([this] { LedThread(); });
}

Indicators::~Indicators()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // Both workers and WaitIdle wait on this one condition variable, so waking a single waiter
    // could wake the wrong one.
    changed_.notify_all();
    buzzerThread_.join();
    ledThread_.join();
    // Comes after the joins, because a running LED thread could still start a new blink timer.
    led_.ResetTimer();
}

void Indicators::Log(const std::string& message, Log::LogLevel::ELogLevel level)
{
    if (log_) {
        log_->Log(message, level);
    }
}

const char* Indicators::Name(EBuzzerSignal signal)
{
    switch (signal) {
    case EBuzzerSignal::TagScan:
        return "Tag scan";
    case EBuzzerSignal::Entrance:
        return "Entrance";
    case EBuzzerSignal::Leave:
        return "Leave";
    case EBuzzerSignal::NoAccess:
        return "NoAccess";
    case EBuzzerSignal::NoAuth:
        return "NoAuth";
    case EBuzzerSignal::NoSync:
        return "NoSync";
    }
    return "?";
}

const char* Indicators::Name(ELedSignal signal)
{
    switch (signal) {
    case ELedSignal::NoAuthorization:
        return "NoAuthorization";
    case ELedSignal::AuthorizationFailed:
        return "AuthorizationFailed";
    case ELedSignal::Authorized:
        return "Authorized";
    case ELedSignal::ConnectionLost:
        return "ConnectionLost";
    case ELedSignal::Disconnected:
        return "Disconnected";
    }
    return "?";
}

// Maps a signal to beep lengths, which Buzzer doubles with equal pauses: {l, l, l} lasts six long
// beep times. An unknown value gives an empty pattern and stays silent.
Buzzer::TSignal Indicators::Beeps(EBuzzerSignal signal)
{
    const int s = Buzzer::kShortBeepMs;
    const int l = Buzzer::kLongBeepMs;
    switch (signal) {
    case EBuzzerSignal::TagScan:
    case EBuzzerSignal::Entrance:
        return {s};
    case EBuzzerSignal::Leave:
        return {s, s};
    case EBuzzerSignal::NoAccess:
        return {l};
    case EBuzzerSignal::NoAuth:
        return {l, l};
    case EBuzzerSignal::NoSync:
        return {l, l, l};
    }
    return {};
}

void Indicators::Play(EBuzzerSignal signal)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // At the limit the oldest waiting signal makes room. With a limit of three and A, B, C
        // waiting, adding D leaves B, C, D. The log client is called under mutex_ here, so it must
        // not call back into this object.
        if (buzzerQueue_.size() >= kMaxQueuedBuzzerSignals) {
            Log(std::string("Buzzer signal: ") + Name(buzzerQueue_.front()) + " dropped: too many waiting.",
                Level::WARN);
            buzzerQueue_.pop_front();
        }
        buzzerQueue_.push_back(signal);
    }
    changed_.notify_all();
}

void Indicators::Show(ELedSignal signal)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ledsOff_) {
            return;
        }
        // Overwrites a signal that has not been applied yet: if ConnectionLost still waits when
        // Authorized arrives, just Authorized is shown.
        ledPending_ = signal;
    }
    changed_.notify_all();
}

void Indicators::SwitchLedsOff()
{
    // Waits for an Apply in progress to finish, so its commands cannot arrive after the LEDs have
    // been switched off.
    std::lock_guard<std::mutex> applying(ledMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ledsOff_ = true;
        ledPending_.reset();
    }
    Log("Led signal: Disconnected", Level::DEBUG);
    led_.SwitchOffLedsAtShutdown();
}

// Returns false if work is left when the time is up. A blinking LED counts as idle, since its
// signal is done once the timer has started.
bool Indicators::WaitIdle(std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound,
                             [this] { return buzzerQueue_.empty() && !buzzerBusy_ && !ledPending_ && !ledBusy_; });
}

void Indicators::BuzzerThread()
{
    ::pthread_setname_np(::pthread_self(), "TNA buzzer");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !buzzerQueue_.empty(); });
        // Stopping wins over waiting signals: those still queued are not played, but the one being
        // played is finished first.
        if (stopping_) {
            return;
        }
        const EBuzzerSignal signal = buzzerQueue_.front();
        buzzerQueue_.pop_front();
        // Set before unlocking, as the queue may look empty while the beeps still sound and
        // WaitIdle must not return yet.
        buzzerBusy_ = true;
        lock.unlock();
        Log(std::string("Buzzer signal: ") + Name(signal), Level::DEBUG);
        try {
            buzzer_.SendBuzzerSignal(Beeps(signal));
        } catch (const std::exception& error) {
            Log(std::string("Buzzer signal failed: ") + error.what(), Level::ERROR);
        }
        lock.lock();
        buzzerBusy_ = false;
        changed_.notify_all();
    }
}

void Indicators::LedThread()
{
    ::pthread_setname_np(::pthread_self(), "TNA led");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || ledPending_.has_value(); });
        if (stopping_) {
            return;
        }
        const ELedSignal signal = *ledPending_;
        ledPending_.reset();
        ledBusy_ = true;
        lock.unlock();
        Apply(signal);
        lock.lock();
        ledBusy_ = false;
        changed_.notify_all();
    }
}

void Indicators::Apply(ELedSignal signal)
{
    std::lock_guard<std::mutex> applying(ledMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked again because SwitchLedsOff may have run after LedThread took the signal and
        // before this call got ledMutex_.
        if (ledsOff_) {
            return;
        }
    }
    Log(std::string("Led signal: ") + Name(signal), Level::DEBUG);
    // The LED is driven through the hub; a failure there is logged and the
    // next signal tried as usual.
    try {
        switch (signal) {
        case ELedSignal::NoAuthorization:
            led_.Blink(Led::blue, kLedBlinkPeriodMs);
            break;
        case ELedSignal::AuthorizationFailed:
            led_.On(Led::blue);
            break;
        case ELedSignal::Authorized:
            led_.On(Led::green);
            break;
        case ELedSignal::ConnectionLost:
            led_.On(Led::red);
            break;
        case ELedSignal::Disconnected:
            led_.Off();
            break;
        }
    } catch (const std::exception& error) {
        Log(std::string("Led signal ") + Name(signal) + " failed: " + error.what(), Level::ERROR);
    }
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
