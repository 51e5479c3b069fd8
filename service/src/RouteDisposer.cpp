/*
 * Hands routes from the dropping threads to one worker through a queue guarded by a mutex. The
 * worker takes the whole queue at once and closes it unlocked, so Dispose() never waits for a
 * teardown in progress there.
 */
#include "RouteDisposer.h"

#include <utility>

namespace Tarnweld::Core {

RouteDisposer::RouteDisposer() : Thread("RouteDisposer")
{
    StartThread();
    WaitForThreadStart();
}

RouteDisposer::~RouteDisposer()
{
    Stop();
}

void RouteDisposer::Dispose(std::shared_ptr<Route> route)
{
    if (!route) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(route));
        }
    }
    // Still set only if the queue refused it, as moving from a shared_ptr leaves it empty.
    if (route) {
        route->Close();  // stopped: nobody is left to hand it to
        return;
    }
    queued_.notify_one();
}

void RouteDisposer::Stop()
{
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the worker's
        // check and its wait.
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    queued_.notify_one();
    JoinThread();
}

void RouteDisposer::ThreadMain()
{
    SignalThreadStarted();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Tested instead of stopping_, so that routes queued before the stop are still closed.
        if (queue_.empty()) {
            return;  // stopping with nothing left
        }
        std::vector<std::shared_ptr<Route>> routes;
        routes.swap(queue_);
        lock.unlock();
        Route::CloseTogether(std::move(routes));
        lock.lock();
    }
}

}  // namespace Tarnweld::Core
