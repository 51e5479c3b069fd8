/*
 * Implements the interruptible sleep with a flag and a condition variable under one mutex; a
 * request made before the wait begins stays set until a wait or Reset() clears it.
 */
#include "tarnweld/base/StoppableWait.h"

#include <chrono>

namespace Tarnweld {
namespace Utils {

StoppableWait::~StoppableWait()
{
    RequestStop();
}

bool StoppableWait::Wait(unsigned ms)
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex_);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
    bool fullTimePassed = false;
    // The fixed deadline keeps spurious wake-ups from stretching the wait: woken after 40 of 100
    // ms, it sleeps the remaining 60.
    while (!stopRequested_) {
        condition_.wait_until(lock, deadline);
        if (Clock::now() >= deadline) {
            fullTimePassed = !stopRequested_;
            break;
        }
    }
    stopRequested_ = false;
    return fullTimePassed;
}

void StoppableWait::WaitTillStop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return stopRequested_.load(); });
    stopRequested_ = false;
}

void StoppableWait::RequestStop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
    condition_.notify_all();
}

void StoppableWait::Reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = false;
}

}  // namespace Utils
}  // namespace Tarnweld
