#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tarnweld/base/Thread.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

// Something a reactor serves: the sockets it watched, each under a tag.
class ReactorClient {
public:
    virtual ~ReactorClient() = default;

    // Called on the reactor thread when the socket watched under the tag may
    // have work (its descriptor signalled, it was just watched, or a recheck
    // was asked for). Must take the socket's ZMQ_EVENTS before it returns, so
    // that the socket's descriptor is quiet again. Returns true when it left
    // work behind (its batch was used up): the reactor then serves it again
    // in the next turn without waiting.
    virtual bool Serve(unsigned tag) = 0;
};

// One thread that waits on many ZeroMQ sockets at once through their
// ZMQ_FD descriptors (epoll), so that a turn costs the sockets that signalled,
// not all the sockets watched; an idle reactor sleeps without a time-out.
//
// Watch(), Unwatch() and Recheck() belong to the reactor thread: other
// threads reach it through Execute(), whose tasks run between two turns, so a
// task never runs while a client is being served.
class Reactor : public Thread {
public:
    // Most messages a client takes from one socket per turn, so that a busy
    // socket cannot starve the others.
    static constexpr std::size_t kBatch = 64;

    // Starts the thread.
    explicit Reactor(const std::string& name);
    ~Reactor() override;

    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    // Runs the task on the reactor thread between two turns; on the reactor
    // thread itself (or once the thread has ended) at once. With wait set,
    // returns after the task has run. Tasks run in the order given; an
    // exception leaving a task is reported and dropped.
    void Execute(std::function<void()> task, bool wait);
    bool OnReactorThread() const;

    // Reactor thread only. A socket may be watched by one client once.
    // Watching serves the socket once soon, for messages that arrived before.
    // A failure to read the socket's descriptor raises zmq::error_t.
    void Watch(const std::shared_ptr<ReactorClient>& client, void* socket, unsigned tag);
    // Forgets every socket of the client; it is not served again.
    void Unwatch(const ReactorClient* client);
    // Serves every socket of the client again in the next turn.
    void Recheck(const ReactorClient* client);

    // Turns taken so far (waits that returned); shows how many wake-ups a
    // burst of messages cost.
    std::uint64_t GetTurns() const { return turns_; }

protected:
    void ThreadMain() override;

private:
    struct SWatch {
        std::shared_ptr<ReactorClient> client;
        int fd = -1;
        unsigned tag = 0;
        bool queued = false;  // in current_ or next_
    };

    // Returns false once the reactor is asked to end.
    bool RunTasks();
    void Enqueue(std::uint64_t id, std::vector<std::uint64_t>& list);
    void Wake();

    int epoll_ = -1;
    int wake_ = -1;

    std::mutex mutex_;  // guards the task queue and its counters
    std::condition_variable taskDone_;
    std::deque<std::function<void()>> tasks_;
    std::uint64_t tasksQueued_ = 0;
    std::uint64_t tasksDone_ = 0;
    bool stopping_ = false;
    bool ended_ = false;

    // Reactor thread only.
    std::unordered_map<std::uint64_t, SWatch> watches_;
    std::unordered_multimap<const ReactorClient*, std::uint64_t> byClient_;
    std::vector<std::uint64_t> current_;
    std::vector<std::uint64_t> next_;
    std::uint64_t nextWatchId_ = 1;  // 0 is the wake descriptor

    std::atomic<std::thread::id> threadId_{};
    std::atomic<std::uint64_t> turns_{0};
};

// The reactor that forwards every channel proxy of the process.
std::shared_ptr<Reactor> ChannelReactor();

// The fixed pool of reactors that serve socket holders.
constexpr std::size_t kHolderReactors = 4;
// One of the pool, in turn.
std::shared_ptr<Reactor> HolderReactor();
// Turns of the whole pool so far.
std::uint64_t HolderReactorTurns();

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
