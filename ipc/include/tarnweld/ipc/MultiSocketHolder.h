#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "tarnweld/ipc/Base.h"
#include "tarnweld/ipc/MultiSocket.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

// Named sockets plus a thread that polls them until Stop().
//
// Sockets are added and removed before Start() or from inside callbacks,
// i.e. on the polling thread only; the holder itself takes no locks.
class MultiSocketHolder {
public:
    static constexpr int kPollTimeoutMs = 100;

    MultiSocketHolder();
    virtual ~MultiSocketHolder();

    MultiSocketHolder(const MultiSocketHolder&) = delete;
    MultiSocketHolder& operator=(const MultiSocketHolder&) = delete;

    // Stores the socket without polling it; a known id changes nothing.
    void AddSocket(const std::string& id, const std::shared_ptr<Base>& socket);
    // Stores the socket and polls it; a known id changes nothing.
    void AddSocket(const std::string& id, const std::shared_ptr<Base>& socket, const std::function<void()>& callback);
    // Throws Exception("MultiSocketHolder", "No socket with id: <id>").
    std::shared_ptr<Base>& GetSocket(const std::string& id);
    // Removes the first entry holding the socket, from the map and the poller.
    void RemoveSocket(const std::shared_ptr<Base>& socket);
    // Removes the map entry only; the poller keeps the socket and its callback.
    void RemoveSocket(const std::string& id);

    void Start();
    // Takes at least 100 ms; returns after the poll thread has ended.
    void Stop();
    bool Poll(int timeoutMs);

private:
    class PollThread;
    void PollLoop();

    std::unordered_map<std::string, std::shared_ptr<Base>> sockets_;
    std::shared_ptr<MultiSocket> poller_;
    std::unique_ptr<PollThread> pollThread_;
    std::atomic<bool> running_{true};
};

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
