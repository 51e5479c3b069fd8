#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <zmq.h>

#include "tarnweld/ipc/Base.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

// Polls a list of sockets and calls the callback of each socket with input.
// Used by one thread: the one that polls (callbacks may add and remove sockets).
class MultiSocket {
public:
    struct SCallbackItem {
        std::shared_ptr<Base> socket;
        std::function<void()> callback;  // may be empty
    };

    void AddSocket(const std::shared_ptr<Base>& socket, const std::function<void()>& callback);
    void RemoveSocket(const std::shared_ptr<Base>& socket);
    // Rebuilds the poll entries from the callback items, in the same order.
    void PollPrepare();
    // Returns true in every case that returns; a poll failure raises zmq::error_t.
    bool Poll(int timeoutMs);
    // True when the last Poll timed out; reading clears it.
    bool IsPollTimeout();

    // What is polled, in registration order.
    const std::vector<SCallbackItem>& GetCallbackItems() const { return callbackItems_; }

private:
    std::vector<SCallbackItem> callbackItems_;
    std::vector<zmq_pollitem_t> pollItems_;
    // Bumped on every change of the callback items: the poll entries are
    // rebuilt whenever the list changed, not only when its length did, so a
    // socket swapped for another is never polled in its place.
    std::uint64_t generation_ = 0;
    std::uint64_t preparedGeneration_ = 0;
    std::atomic<bool> pollTimeout_{false};
};

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
