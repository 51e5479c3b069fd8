#include "tarnweld/ipc/MultiSocketHolder.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

#include <zmq.h>

#include "tarnweld/base/Exception.h"
#include "tarnweld/ipc/Reactor.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

// The holder as its reactor sees it. Everything but stopping_ belongs to the
// reactor thread: the socket list reaches it through reactor tasks.
//
// It does not own the reactor: the reactor may release the last reference to
// it on the reactor thread, and a reactor must never be destroyed there.
class MultiSocketHolder::Served : public ReactorClient, public std::enable_shared_from_this<Served> {
public:
    explicit Served(Reactor& reactor) : reactor_(reactor) {}

    bool IsStopping() const { return stopping_; }
    // Returns true for the first request only. No callback starts afterwards.
    bool MarkStopping()
    {
        std::lock_guard<std::mutex> lock(busyMutex_);
        return !stopping_.exchange(true);
    }
    // Returns once no callback of the holder runs. Only this holder's own
    // callback is waited for, never the other holders' on the same thread.
    void WaitIdle()
    {
        std::unique_lock<std::mutex> lock(busyMutex_);
        idle_.wait(lock, [this] { return !busy_; });
    }

    // Watches the sockets of the list, each once, with the callbacks
    // registered for it in registration order.
    void Apply(const std::vector<MultiSocket::SCallbackItem>& items)
    {
        reactor_.Unwatch(this);
        ++generation_;
        entries_.clear();
        if (stopping_) {
            return;
        }
        for (const MultiSocket::SCallbackItem& item : items) {
            if (!item.socket) {
                continue;
            }
            SEntry* entry = nullptr;
            for (SEntry& known : entries_) {
                if (known.socket == item.socket) {
                    entry = &known;
                }
            }
            if (entry == nullptr) {
                entries_.push_back(SEntry{item.socket, {}});
                entry = &entries_.back();
            }
            if (item.callback) {
                entry->callbacks.push_back(item.callback);
            }
        }
        for (std::size_t tag = 0; tag < entries_.size(); ++tag) {
            reactor_.Watch(shared_from_this(), entries_[tag].socket->GetZmqSocket(), static_cast<unsigned>(tag));
        }
    }

    void Detach()
    {
        reactor_.Unwatch(this);
        ++generation_;
        entries_.clear();
    }

    bool Serve(unsigned tag) override
    {
        if (tag >= entries_.size()) {
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(busyMutex_);
            if (stopping_) {
                return false;
            }
            busy_ = true;
        }
        const bool left = ServeSocket(tag);
        {
            std::lock_guard<std::mutex> lock(busyMutex_);
            busy_ = false;
        }
        idle_.notify_all();
        return left;
    }

private:
    struct SEntry {
        std::shared_ptr<Base> socket;
        std::vector<std::function<void()>> callbacks;
    };

    bool ServeSocket(unsigned tag)
    {
        // A copy: a callback may change the list or drop the holder.
        const SEntry entry = entries_[tag];
        const std::uint64_t generation = generation_;
        bool called = false;
        bool left = true;
        for (std::size_t count = 0; count < Reactor::kBatch; ++count) {
            int events = 0;
            std::size_t size = sizeof(events);
            if (zmq_getsockopt(entry.socket->GetZmqSocket(), ZMQ_EVENTS, &events, &size) != 0) {
                if (zmq_errno() == ETERM) {
                    std::cerr << "MultiSocketHolder: context terminated, poll thread ends\n";
                    stopping_ = true;
                    Detach();
                    return false;
                }
                std::cerr << "MultiSocketHolder: zmq exception occured: " << zmq_strerror(zmq_errno()) << "\n";
                left = false;
                break;
            }
            if ((events & ZMQ_POLLIN) == 0) {
                left = false;
                break;
            }
            called = true;
            for (const std::function<void()>& callback : entry.callbacks) {
                Call(callback);
                if (stopping_ || generation != generation_) {
                    return false;  // a changed list is served afresh
                }
            }
            if (entry.callbacks.empty()) {
                left = false;  // polled without a callback: nobody takes the message
                break;
            }
        }
        // A callback that used another socket of the holder may have taken
        // that socket's wake-up with it.
        if (called && entries_.size() > 1) {
            reactor_.Recheck(this);
        }
        return left;
    }

    // A callback that throws must not take the other sockets down with it:
    // report it and go on.
    static void Call(const std::function<void()>& callback)
    {
        try {
            callback();
        } catch (const zmq::error_t& error) {
            std::cerr << "MultiSocketHolder: zmq exception occured: " << error.what() << "\n";
        } catch (const std::exception& error) {
            std::cerr << "MultiSocketHolder: exception occured: " << error.what() << "\n";
        } catch (...) {
            std::cerr << "MultiSocketHolder: Unspecified exception occured.\n";
        }
    }

    Reactor& reactor_;
    std::mutex busyMutex_;  // orders stopping_ against busy_
    std::condition_variable idle_;
    std::atomic<bool> stopping_{false};
    bool busy_ = false;  // a callback runs; guarded by busyMutex_
    std::vector<SEntry> entries_;
    std::uint64_t generation_ = 0;
};

MultiSocketHolder::MultiSocketHolder() : poller_(std::make_shared<MultiSocket>())
{
    sockets_.max_load_factor(1.0f);
}

MultiSocketHolder::~MultiSocketHolder()
{
    Stop();
    served_.reset();
    sockets_.clear();
    poller_.reset();
    reactor_.reset();
}

void MultiSocketHolder::AddSocket(const std::string& id, const std::shared_ptr<Base>& socket)
{
    sockets_.emplace(id, socket);
}

void MultiSocketHolder::AddSocket(const std::string& id, const std::shared_ptr<Base>& socket,
                                  const std::function<void()>& callback)
{
    if (sockets_.emplace(id, socket).second) {
        poller_->AddSocket(socket, callback);
        Publish();
    }
}

std::shared_ptr<Base>& MultiSocketHolder::GetSocket(const std::string& id)
{
    const auto found = sockets_.find(id);
    if (found == sockets_.end()) {
        throw Exception("MultiSocketHolder", "No socket with id: " + id);
    }
    return found->second;
}

void MultiSocketHolder::RemoveSocket(const std::shared_ptr<Base>& socket)
{
    for (auto entry = sockets_.begin(); entry != sockets_.end(); ++entry) {
        if (entry->second == socket) {
            poller_->RemoveSocket(socket);
            sockets_.erase(entry);
            Publish();
            return;
        }
    }
}

void MultiSocketHolder::RemoveSocket(const std::string& id)
{
    sockets_.erase(id);
}

bool MultiSocketHolder::Poll(int timeoutMs)
{
    return poller_->Poll(timeoutMs);
}

void MultiSocketHolder::Start()
{
    if (served_ || !running_) {
        return;
    }
    reactor_ = HolderReactor();
    served_ = std::make_shared<Served>(*reactor_);
    Publish();
}

void MultiSocketHolder::Publish()
{
    if (!served_ || served_->IsStopping()) {
        return;
    }
    std::shared_ptr<Served> served = served_;
    const std::vector<MultiSocket::SCallbackItem> items = poller_->GetCallbackItems();
    reactor_->Execute([served, items] { served->Apply(items); }, false);
}

void MultiSocketHolder::RequestStop()
{
    running_ = false;
    if (served_ && served_->MarkStopping()) {
        std::shared_ptr<Served> served = served_;
        reactor_->Execute([served] { served->Detach(); }, false);
    }
}

void MultiSocketHolder::Stop()
{
    RequestStop();
    // From inside the holder's own callback there is nothing to wait for:
    // the running callback is the caller, and none follows it.
    if (served_ && !reactor_->OnReactorThread()) {
        served_->WaitIdle();
    }
}

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
