#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnweld/base/Thread.h"
#include "tarnweld/core/Event.h"
#include "tarnweld/core/LogClientProxy.h"
#include "tarnweld/ipc/Path.h"
#include "tarnweld/ipc/Sockets.h"

namespace Tarnweld {

// Sends events to socket addresses after a delay. One per process, with one
// thread that keeps the pending events and sends each, when due, as one
// ProtocolV1 message over a fresh request socket. No reply is awaited.
//
// Callers hand work over an in-process publish/subscribe channel, so the
// thread alone owns the pending list and the subscriber.
class EventTimerService final : public Thread, public Log::LogClientProxy {
public:
    static constexpr const char* kInternalChannel = "CoreEventTimerServiceInternal";
    static constexpr int kNoDueItemTimeoutMs = 0x0FFFFFFF;
    static constexpr TPriority kPriority = -10;
    // How long a closed request socket keeps trying to hand over its event
    // (in the messaging library's background thread, so nobody waits for it):
    // a receiver that is still connecting then gets it instead of losing it.
    static constexpr int kSendLingerMs = 1000;

    struct TItem {
        TEventType type;
        std::string data;
        std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> deadline;
        std::string address;
    };

    // Created on first use (thread-safe); at process exit the thread is
    // stopped and joined before the sockets go.
    static EventTimerService& getInstance();

    ~EventTimerService() override;

    // Queues Event(type, data) for path.GetAddress(), due delayMs from when
    // the service thread takes it in. Returns at once; callable from any thread.
    // Delays beyond 2^32-1 ms (about 49 days) are cut to that.
    void SendEventAfter(const Socket::ZMQ::Path& path, unsigned long delayMs, TEventType type, const std::string& data);

    // False when the thread could not raise its priority (no privilege):
    // due events then merely compete with other threads.
    bool HasRaisedPriority() const { return raisedPriority_; }

protected:
    void ThreadMain() override;

private:
    using TClock = std::chrono::system_clock;
    using TTimePoint = std::chrono::time_point<TClock, std::chrono::nanoseconds>;

    EventTimerService();

    void UpdateSleepTime(Socket::ZMQ::Subscribe& subscriber, TTimePoint now);
    void SendEvents(TTimePoint now);
    void SendItem(const TItem& item);
    // Publishes one frame on the internal channel under publisherMutex_.
    void Publish(const std::string& frame);
    // Logs, never throws: a failing log must not end the service thread.
    void Report(const std::string& message, Log::ELogLevel level);
    void MarkStopped();

    // Touched only by the service thread.
    std::vector<TItem> items_;

    // Shared by every caller of SendEventAfter() and the destructor; ZeroMQ
    // sockets are not thread-safe. Guarded by publisherMutex_.
    std::shared_ptr<Socket::ZMQ::Publish> publisher_;
    std::mutex publisherMutex_;

    // Read only by the service thread.
    std::shared_ptr<Socket::ZMQ::Subscribe> subscriber_;

    std::atomic<bool> raisedPriority_{false};

    // Set when ThreadMain() has left its loop; lets the destructor repeat its
    // wake-up until the thread has seen it. Guarded by stopMutex_.
    bool stopped_ = false;
    std::mutex stopMutex_;
    std::condition_variable stoppedChanged_;
};

}  // namespace Tarnweld
