#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "tarnweld/base/Thread.h"
#include "tarnweld/ipc/MultiSocketHolder.h"

namespace Tarnweld::Core {

// Destroys socket holders on a thread of its own: a holder's destruction
// waits for its poll thread (100 ms and more), which the thread that drops it
// (a registration handler, the cache timer) should not. Unlike a detached
// thread it cannot outlive its owner: Stop() and the destructor destroy what
// is still queued and join.
class HolderDisposer : public Thread {
public:
    // Starts the thread.
    HolderDisposer();
    ~HolderDisposer() override;

    HolderDisposer(const HolderDisposer&) = delete;
    HolderDisposer& operator=(const HolderDisposer&) = delete;

    void Dispose(std::unique_ptr<Socket::ZMQ::MultiSocketHolder> holder);
    // Destroys everything queued and joins; later holders are destroyed at
    // once on the caller's thread.
    void Stop();

protected:
    void ThreadMain() override;

private:
    std::mutex mutex_;  // guards queue_ and stopping_
    std::condition_variable queued_;
    std::deque<std::unique_ptr<Socket::ZMQ::MultiSocketHolder>> queue_;
    bool stopping_ = false;
};

}  // namespace Tarnweld::Core
