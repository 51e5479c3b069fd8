#include "tarnweld/base/Timer.h"

#include <chrono>
#include <utility>

namespace Tarnweld {

Timer::Timer(TCallback callback, unsigned periodMs, bool repeat, bool startNow, const std::string& name)
    : Timer(std::make_unique<Utils::StoppableWait>(), std::move(callback), periodMs, repeat, startNow, name)
{
}

Timer::Timer(std::unique_ptr<Utils::IStoppableWait> wait, TCallback callback, unsigned periodMs, bool repeat,
             bool startNow, const std::string& name)
    : Thread(name),
      wait_(wait ? std::move(wait) : std::make_unique<Utils::StoppableWait>()),
      callback_(std::move(callback)),
      repeat_(repeat),
      periodMs_(periodMs)
{
    SetAlive(false);
    if (startNow) {
        StartThread();
        WaitForThreadStart();
    }
}

Timer::~Timer()
{
    Cancel();
    callback_ = nullptr;
    wait_.reset();
}

std::unique_ptr<ITimer> Timer::CreateTimer(TCallback callback, unsigned periodMs, bool repeat, bool startNow,
                                           const std::string& name)
{
    return std::make_unique<Timer>(std::move(callback), periodMs, repeat, startNow, name);
}

void Timer::ThreadMain()
{
    const unsigned period = periodMs_;
    unsigned wait = period;
    // A run started by Reset() counts its period from the Reset() call, which
    // may have waited for a callback in progress before this thread began.
    std::optional<std::chrono::steady_clock::time_point> resetStartedAt;
    {
        std::lock_guard<std::mutex> lock(resetMutex_);
        resetStartedAt.swap(resetStartedAt_);
    }
    if (resetStartedAt) {
        const auto elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *resetStartedAt)
                .count();
        const unsigned latency = elapsedMs < period ? static_cast<unsigned>(elapsedMs) : period;
        resetLatencyMs_ = latency;
        wait = period - latency;
    }
    // Only now: Reset() clears the hand-over once the handshake is done.
    SignalThreadStarted();
    do {
        if (!wait_->Wait(wait)) {
            break;
        }
        callback_();
        // Only the first wait after a Reset() is shortened; later periods are whole.
        wait = period;
    } while (repeat_ && IsThreadAlive());
}

void Timer::Run()
{
    if (IsThreadAlive()) {
        return;
    }
    wait_->Reset();
    StartThread();
    WaitForThreadStart();
}

void Timer::Reset()
{
    {
        std::lock_guard<std::mutex> lock(resetMutex_);
        resetStartedAt_ = std::chrono::steady_clock::now();
    }
    Cancel();
    Run();
    // Nothing consumed it if Run() found a thread alive (a concurrent Run()).
    std::lock_guard<std::mutex> lock(resetMutex_);
    resetStartedAt_.reset();
}

void Timer::Reset(unsigned const& ms)
{
    periodMs_ = ms;
    Reset();
}

void Timer::Cancel()
{
    RequestStop();
    CancelThread();
}

void Timer::RequestStop()
{
    wait_->RequestStop();
}

bool Timer::IsFinished() const
{
    return !IsThreadAlive();
}

std::string Timer::GetName() const
{
    return GetThreadName();
}

unsigned Timer::GetCountdownMs() const
{
    return periodMs_;
}

}  // namespace Tarnweld
