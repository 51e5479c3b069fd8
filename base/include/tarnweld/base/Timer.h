#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarnweld/base/StoppableWait.h"
#include "tarnweld/base/Thread.h"

namespace Tarnweld {

class ITimer {
public:
    virtual ~ITimer() = default;

    virtual void RequestStop() = 0;
    virtual void Cancel() = 0;
    virtual void Reset() = 0;
    virtual void Reset(unsigned const& ms) = 0;
    virtual bool IsFinished() const = 0;
    virtual std::string GetName() const = 0;
    virtual void Run() = 0;
};

// Runs a callback on its own thread after each period (or once). Cancel(),
// Reset() and the destructor join the timer thread, so they must not be called
// from inside the callback.
class Timer : public ITimer, public Thread {
public:
    using TCallback = std::function<void()>;

    Timer(TCallback callback, unsigned periodMs, bool repeat, bool startNow, const std::string& name);
    // The caller supplies the wait object, e.g. one that a test drives.
    Timer(std::unique_ptr<Utils::IStoppableWait> wait, TCallback callback, unsigned periodMs, bool repeat,
          bool startNow, const std::string& name);
    ~Timer() override;

    static std::unique_ptr<ITimer> CreateTimer(TCallback callback, unsigned periodMs, bool repeat, bool startNow,
                                               const std::string& name);

    // Starts a run unless one is in progress.
    void Run() override;
    // Restarts the period from the moment of the call.
    void Reset() override;
    void Reset(unsigned const& ms) override;
    void Cancel() override;
    void RequestStop() override;
    bool IsFinished() const override;
    std::string GetName() const override;
    // The configured period, not the time left.
    unsigned GetCountdownMs() const;

protected:
    void ThreadMain() override;

private:
    std::unique_ptr<Utils::IStoppableWait> wait_;
    TCallback callback_;
    const bool repeat_;
    std::atomic<unsigned> periodMs_;
    // How much of the period the last Reset() had used up before its timer
    // thread started waiting; taken off that run's first wait.
    std::atomic<unsigned> resetLatencyMs_{0};
    // When the Reset() in progress began, empty when none; handed from
    // Reset() to the thread it starts. A mutex, not an atomic: 32-bit MIPS
    // has no lock-free 64-bit atomics.
    std::optional<std::chrono::steady_clock::time_point> resetStartedAt_;  // guarded by resetMutex_
    std::mutex resetMutex_;
};

}  // namespace Tarnweld
