#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Tarnweld {
namespace Utils {

// A timed sleep that another thread can cut short.
class IStoppableWait {
public:
    virtual ~IStoppableWait() = default;

    // True when the full time passed, false when a stop was requested (before
    // or during the wait). The wait that sees a stop request consumes it.
    virtual bool Wait(unsigned ms) = 0;
    // Blocks until a stop is requested, and consumes the request.
    virtual void WaitTillStop() = 0;
    virtual void RequestStop() = 0;
    // Drops a pending stop request.
    virtual void Reset() = 0;
};

class StoppableWait : public IStoppableWait {
public:
    StoppableWait() = default;
    ~StoppableWait() override;

    StoppableWait(const StoppableWait&) = delete;
    StoppableWait& operator=(const StoppableWait&) = delete;

    bool Wait(unsigned ms) override;
    void WaitTillStop() override;
    void RequestStop() override;
    void Reset() override;

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    // Written under mutex_ so that a waiter cannot miss the wake-up.
    std::atomic<bool> stopRequested_{false};
};

}  // namespace Utils
}  // namespace Tarnweld
