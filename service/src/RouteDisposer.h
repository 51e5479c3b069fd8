#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "Route.h"
#include "tarnweld/base/Thread.h"

namespace Tarnweld::Core {

// Closes routes on a thread of its own: stopping a route's holder waits for
// its poll thread, which the thread that drops the route (a registration
// handler, the cache timer) should not. Whatever is queued when the thread
// wakes up is closed together. Unlike a detached thread it cannot outlive its
// owner: Stop() and the destructor close what is still queued and join.
class RouteDisposer : public Thread {
public:
    // Starts the thread.
    RouteDisposer();
    ~RouteDisposer() override;

    RouteDisposer(const RouteDisposer&) = delete;
    RouteDisposer& operator=(const RouteDisposer&) = delete;

    void Dispose(std::shared_ptr<Route> route);
    // Closes everything queued and joins; later routes are closed at once on
    // the caller's thread.
    void Stop();

protected:
    void ThreadMain() override;

private:
    std::mutex mutex_;  // guards queue_ and stopping_
    std::condition_variable queued_;
    std::vector<std::shared_ptr<Route>> queue_;
    bool stopping_ = false;
};

}  // namespace Tarnweld::Core
