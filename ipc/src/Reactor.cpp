/*
 * Serves many ZeroMQ sockets from one epoll thread per reactor. Watch registers a socket's
 * notification descriptor under a numeric id, and the loop in ThreadMain alternates between
 * running queued tasks, waiting, and calling Serve for the ids that signalled or were left with
 * work. Other threads get in through Execute, which queues under the mutex and wakes the loop. The
 * watch tables and id lists have no lock, so Watch, Unwatch and Recheck belong on the reactor's
 * thread, usually inside an Execute task.
 */
#include "tarnweld/ipc/Reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <utility>

#include <zmq.h>
#include <zmq.hpp>

#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

namespace {

// Marks the eventfd among the epoll results. A watch must not get this id, or its signal would be
// taken for a wake-up and its client not served.
constexpr std::uint64_t kWakeId = 0;
constexpr int kEventsPerWait = 64;

void Report(const std::string& reactor, const std::string& text)
{
    std::cerr << ("Reactor: " + reactor + ": " + text + "\n") << std::flush;
}

std::string Describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

Reactor::Reactor(const std::string& name) : Thread(name)
{
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wake_ < 0) {
        const int error = errno;
        if (epoll_ >= 0) {
            ::close(epoll_);
        }
        if (wake_ >= 0) {
            ::close(wake_);
        }
        throw Exception("Reactor", name + ": " + zmq_strerror(error));
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    (void)::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    StartThread();
    WaitForThreadStart();
}

Reactor::~Reactor()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the wake-up, so that the loop finds it once it is out of epoll_wait. The
        // descriptors close last because the loop uses them until it ends.
        stopping_ = true;
    }
    Wake();
    CancelThread();
    ::close(epoll_);
    ::close(wake_);
}

bool Reactor::OnReactorThread() const
{
    return threadId_.load() == std::this_thread::get_id();
}

void Reactor::Wake()
{
    const std::uint64_t one = 1;
    // A full counter still wakes the reactor; nothing to do on failure.
    (void)!::write(wake_, &one, sizeof(one));
}

void Reactor::Execute(std::function<void()> task, bool wait)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A task from the reactor's own thread runs inline, since waiting there for itself would never
    // end. ended_ is read under the lock that guards the queue, so a task is either queued in time
    // for the last drain or run here.
    if (ended_ || OnReactorThread()) {
        lock.unlock();
        try {
            task();
        } catch (...) {
            Report(GetThreadName(), "task failed: " + Describe(std::current_exception()));
        }
        return;
    }
    tasks_.push_back(std::move(task));
    // Tasks run in queue order, so counting is enough: with 7 queued so far and 5 done, the next
    // gets ticket 8 and its caller waits until tasksDone_ reaches 8.
    const std::uint64_t ticket = ++tasksQueued_;
    lock.unlock();
    Wake();
    if (wait) {
        lock.lock();
        taskDone_.wait(lock, [this, ticket] { return tasksDone_ >= ticket; });
    }
}

bool Reactor::RunTasks()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!tasks_.empty()) {
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        // Tasks run without the lock, because a task may call Execute, which takes the same mutex.
        lock.unlock();
        try {
            task();
        } catch (...) {
            Report(GetThreadName(), "task failed: " + Describe(std::current_exception()));
        }
        task = nullptr;  // whatever the task held goes before its caller is released
        lock.lock();
        // Counted even when the task threw, or a waiting caller would hang; the failure is
        // reported but not passed on.
        ++tasksDone_;
        taskDone_.notify_all();
    }
    return !stopping_;
}

void Reactor::Watch(const std::shared_ptr<ReactorClient>& client, void* socket, unsigned tag)
{
    int fd = -1;
    std::size_t size = sizeof(fd);
    if (zmq_getsockopt(socket, ZMQ_FD, &fd, &size) != 0) {
        throw zmq::error_t();
    }
    const std::uint64_t id = nextWatchId_++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        throw Exception("Reactor", GetThreadName() + ": unable to watch a socket: " + zmq_strerror(errno));
    }
    watches_.emplace(id, SWatch{client, fd, tag, false});
    byClient_.emplace(client.get(), id);
    // Messages may have arrived before the descriptor was watched, with their signal already used
    // up, so the client is served once without one.
    Enqueue(id, next_);
}

void Reactor::Unwatch(const ReactorClient* client)
{
    const auto range = byClient_.equal_range(client);
    for (auto entry = range.first; entry != range.second; ++entry) {
        const auto found = watches_.find(entry->second);
        if (found != watches_.end()) {
            (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, found->second.fd, nullptr);
            // The id may still be listed in current_ or next_. The loop skips an id it can't find,
            // and ids count up, so a leftover one can't reach a newer watch.
            watches_.erase(found);
        }
    }
    byClient_.erase(range.first, range.second);
}

void Reactor::Recheck(const ReactorClient* client)
{
    const auto range = byClient_.equal_range(client);
    for (auto entry = range.first; entry != range.second; ++entry) {
        Enqueue(entry->second, next_);
    }
}

void Reactor::Enqueue(std::uint64_t id, std::vector<std::uint64_t>& list)
{
    const auto found = watches_.find(id);
    if (found != watches_.end() && !found->second.queued) {
        found->second.queued = true;
        list.push_back(id);
    }
}

void Reactor::ThreadMain()
{
    threadId_ = std::this_thread::get_id();
    SignalThreadStarted();
    epoll_event events[kEventsPerWait];
    while (RunTasks()) {
        // With work left over the wait only polls, so signals and tasks still get in between
        // batches; with none it sleeps until something signals.
        const int count = ::epoll_wait(epoll_, events, kEventsPerWait, next_.empty() ? -1 : 0);
        if (count < 0) {
            if (errno != EINTR) {
                Report(GetThreadName(), std::string("wait failed: ") + zmq_strerror(errno));
            }
            continue;
        }
        ++turns_;
        // Sockets left with work last turn come first, then those that signalled.
        current_.swap(next_);
        for (int index = 0; index < count; ++index) {
            const std::uint64_t id = events[index].data.u64;
            if (id == kWakeId) {
                std::uint64_t value = 0;
                (void)!::read(wake_, &value, sizeof(value));
                continue;
            }
            Enqueue(id, current_);
        }
        // Serving may watch and unwatch (a callback that adds a socket or
        // drops a holder): ids are looked up afresh for each one.
        for (std::size_t index = 0; index < current_.size(); ++index) {
            const std::uint64_t id = current_[index];
            const auto found = watches_.find(id);
            if (found == watches_.end()) {
                continue;
            }
            // Cleared before Serve, so that a Recheck from inside it can list the socket for the
            // next turn.
            found->second.queued = false;
            // Copied because Serve may unwatch its own client, which erases the entry and perhaps
            // the last other reference.
            const std::shared_ptr<ReactorClient> client = found->second.client;
            const unsigned tag = found->second.tag;
            bool more = false;
            try {
                more = client->Serve(tag);
            } catch (...) {
                Report(GetThreadName(), "serving failed: " + Describe(std::current_exception()));
            }
            if (more) {
                Enqueue(id, next_);
            }
        }
        current_.clear();
    }
    // Ending: run what is still queued, then let later tasks run on their
    // callers' threads.
    for (;;) {
        RunTasks();
        std::lock_guard<std::mutex> lock(mutex_);
        if (tasks_.empty()) {
            // Set under the same lock that saw the queue empty, so no task can slip in between and
            // stay unrun.
            ended_ = true;
            break;
        }
    }
    watches_.clear();
    byClient_.clear();
    current_.clear();
    next_.clear();
}

namespace {

std::shared_ptr<Reactor> MakeReactor(const std::string& name)
{
    return std::make_shared<Reactor>(name);
}

const std::vector<std::shared_ptr<Reactor>>& HolderPool()
{
    static const std::vector<std::shared_ptr<Reactor>> pool = [] {
        std::vector<std::shared_ptr<Reactor>> reactors;
        for (std::size_t index = 0; index < kHolderReactors; ++index) {
            reactors.push_back(MakeReactor("ipc-holders-" + std::to_string(index)));
        }
        return reactors;
    }();
    return pool;
}

}  // namespace

std::shared_ptr<Reactor> ChannelReactor()
{
    // Built on first use and shared; a caller's copy keeps the reactor running even when this
    // static one goes first at exit.
    static const std::shared_ptr<Reactor> reactor = MakeReactor("ipc-channels");
    return reactor;
}

std::shared_ptr<Reactor> HolderReactor()
{
    static std::atomic<std::size_t> next{0};
    const auto& pool = HolderPool();
    // Deals the reactors out in turn: in a pool of 3, successive calls get 0, 1, 2, 0.
    return pool[next++ % pool.size()];
}

std::uint64_t HolderReactorTurns()
{
    std::uint64_t turns = 0;
    for (const auto& reactor : HolderPool()) {
        turns += reactor->GetTurns();
    }
    return turns;
}

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
