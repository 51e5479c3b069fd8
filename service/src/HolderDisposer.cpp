/*
 * Moves the destruction of socket holders to a worker thread through a queue guarded by one mutex.
 * Dispose adds and wakes the worker; Stop sets the flag, and the worker leaves only once the queue
 * is empty.
 */
#include "HolderDisposer.h"

#include <utility>

namespace Tarnweld::Core {

HolderDisposer::HolderDisposer() : Thread("HolderDisposer")
{
    StartThread();
    WaitForThreadStart();
}

HolderDisposer::~HolderDisposer()
{
    Stop();
}

void HolderDisposer::Dispose(std::unique_ptr<Socket::ZMQ::MultiSocketHolder> holder)
{
    if (!holder) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(holder));
        }
    }
    // Still set means it was not queued; the lock is already released, so the slow destruction
    // blocks no other caller.
    if (holder) {
        holder.reset();  // stopped: nobody is left to hand it to
        return;
    }
    queued_.notify_one();
}

void HolderDisposer::Stop()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    queued_.notify_one();
    JoinThread();
}

void HolderDisposer::ThreadMain()
{
    SignalThreadStarted();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;  // stopping with nothing left
        }
        auto holder = std::move(queue_.front());
        queue_.pop_front();
        // Destroying outside the lock lets Dispose and Stop proceed meanwhile.
        lock.unlock();
        holder.reset();
        lock.lock();
    }
}

}  // namespace Tarnweld::Core
