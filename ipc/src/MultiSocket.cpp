/*
 * Polls a list of sockets and runs the callbacks of the readable ones on the calling thread.
 * Adding or removing a socket raises generation_, which makes the next Poll() rebuild the poll
 * array. Both lists share one index, so entry 2 of the array belongs to callback item 2.
 */
#include "tarnweld/ipc/MultiSocket.h"

#include <algorithm>

#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

void MultiSocket::AddSocket(const std::shared_ptr<Base>& socket, const std::function<void()>& callback)
{
    callbackItems_.push_back(SCallbackItem{socket, callback});
    ++generation_;
}

void MultiSocket::RemoveSocket(const std::shared_ptr<Base>& socket)
{
    // Drops every entry of the socket, however often it was added; without a match the prepared
    // array stays valid.
    const auto removed = std::remove_if(callbackItems_.begin(), callbackItems_.end(),
                                        [&socket](const SCallbackItem& item) { return item.socket == socket; });
    if (removed != callbackItems_.end()) {
        callbackItems_.erase(removed, callbackItems_.end());
        ++generation_;
    }
}

void MultiSocket::PollPrepare()
{
    pollItems_.clear();
    pollItems_.reserve(callbackItems_.size());
    for (const SCallbackItem& item : callbackItems_) {
        // Without a socket, zmq_poll would poll the descriptor instead; -1 is never ready.
        void* socket = item.socket ? item.socket->GetZmqSocket() : nullptr;
        pollItems_.push_back(zmq_pollitem_t{socket, socket == nullptr ? -1 : 0, ZMQ_POLLIN, 0});
    }
    preparedGeneration_ = generation_;
}

bool MultiSocket::Poll(int timeoutMs)
{
    pollTimeout_ = false;
    // Size alone would miss one socket removed and another added between two polls.
    if (pollItems_.size() != callbackItems_.size() || preparedGeneration_ != generation_) {
        PollPrepare();
    }
    const int ready = zmq_poll(pollItems_.data(), static_cast<int>(pollItems_.size()), timeoutMs);
    if (ready < 0) {
        throw zmq::error_t();
    }
    if (ready == 0) {
        pollTimeout_ = true;
        // A time-out returns true as well; only IsPollTimeout() tells it apart.
        return true;
    }
    // Copy the callbacks first: a callback may change the socket list.
    std::vector<std::function<void()>> callbacks;
    for (std::size_t index = 0; index < pollItems_.size(); ++index) {
        if ((pollItems_[index].revents & ZMQ_POLLIN) == 0) {
            continue;
        }
        const SCallbackItem& item = callbackItems_.at(index);
        if (!item.socket || item.socket->GetZmqSocket() != pollItems_[index].socket) {
            throw Exception("MultiSocket", "Sockets don't match.");
        }
        if (item.callback) {
            callbacks.push_back(item.callback);
        }
    }
    // An exception from a callback leaves Poll() and skips the rest. Their messages stay queued,
    // so the next poll reports those sockets again.
    for (const std::function<void()>& callback : callbacks) {
        callback();
    }
    return true;
}

bool MultiSocket::IsPollTimeout()
{
    // Reads and clears in one step, so a time-out is reported once.
    return pollTimeout_.exchange(false);
}

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
