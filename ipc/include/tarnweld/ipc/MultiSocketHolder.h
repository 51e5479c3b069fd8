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

class Reactor;

// Named sockets whose callbacks run on a thread of the process's fixed pool
// of holder reactors once the holder is started; no holder has a thread of
// its own and an idle holder costs no wake-ups.
//
// Once started, a holder's callbacks run one at a time, always on the same
// thread. Every message a socket has ready is handled in the same wake-up
// (up to a batch per socket, for fairness). Sockets are added and removed
// before Start() or from inside callbacks.
//
// Stop() returns once no callback of the holder runs or will run; it has no
// fixed pause. It may be called from inside a callback, of this holder (the
// running callback then finishes, but no other follows) or of another one.
// To stop many holders together, call RequestStop() on each, then Stop().
class MultiSocketHolder {
public:
    // The time-out owners that drive Poll() themselves commonly use.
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

    // Starts serving the callbacks; a holder starts at most once.
    void Start();
    // Asks for the end of the callbacks and returns at once: none starts after
    // this returns, but one may still be running.
    void RequestStop();
    // Returns when no callback of the holder runs any more.
    void Stop();
    // One poll on the calling thread, for owners that drive the holder themselves.
    bool Poll(int timeoutMs);

private:
    class Served;
    // Hands the current socket list to the reactor serving the holder.
    void Publish();

    std::unordered_map<std::string, std::shared_ptr<Base>> sockets_;
    std::shared_ptr<MultiSocket> poller_;
    std::shared_ptr<Reactor> reactor_;  // the one serving the holder, once started
    std::shared_ptr<Served> served_;
    std::atomic<bool> running_{true};
};

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
