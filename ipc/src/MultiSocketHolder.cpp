#include "tarnweld/ipc/MultiSocketHolder.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <iostream>
#include <thread>

#include "tarnweld/base/Exception.h"
#include "tarnweld/base/Thread.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

class MultiSocketHolder::PollThread : public Thread {
public:
    explicit PollThread(MultiSocketHolder& holder) : Thread("socket-holder"), holder_(holder) {}
    ~PollThread() override { CancelThread(); }

protected:
    void ThreadMain() override
    {
        SignalThreadStarted();
        holder_.PollLoop();
    }

private:
    MultiSocketHolder& holder_;
};

MultiSocketHolder::MultiSocketHolder() : poller_(std::make_shared<MultiSocket>())
{
    sockets_.max_load_factor(1.0f);
}

MultiSocketHolder::~MultiSocketHolder()
{
    Stop();
    pollThread_.reset();
    sockets_.clear();
    poller_.reset();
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
    if (pollThread_) {
        return;
    }
    pollThread_ = std::make_unique<PollThread>(*this);
    pollThread_->StartThread();
    pollThread_->WaitForThreadStart();
}

void MultiSocketHolder::PollLoop()
{
    while (running_) {
        // A callback that throws must not take the other sockets down with it:
        // report it and keep polling.
        try {
            if (!Poll(kPollTimeoutMs)) {
                return;
            }
        } catch (const zmq::error_t& error) {
            if (error.num() == ETERM) {
                std::cerr << "MultiSocketHolder: context terminated, poll thread ends\n";
                return;
            }
            std::cerr << "MultiSocketHolder: zmq exception occured: " << error.what() << "\n";
        } catch (const std::exception& error) {
            std::cerr << "MultiSocketHolder: exception occured: " << error.what() << "\n";
        } catch (...) {
            std::cerr << "MultiSocketHolder: Unspecified exception occured.\n";
        }
    }
}

void MultiSocketHolder::Stop()
{
    // sleep_for resumes after a signal until the full time has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollTimeoutMs));
    if (pollThread_) {
        running_ = false;
        pollThread_->JoinThread();
    }
}

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
