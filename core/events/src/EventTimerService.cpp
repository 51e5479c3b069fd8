#include "tarnweld/core/EventTimerService.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "tarnweld/base/BinaryBuffer.h"
#include "tarnweld/base/Exception.h"

namespace Tarnweld {

namespace {

// A receive that keeps failing (the messaging context is gone) would
// otherwise turn the loop into a busy spin.
constexpr int kMaxConsecutiveReceiveFailures = 10;

// How often the destructor repeats its wake-up while waiting for the thread.
constexpr std::chrono::milliseconds kStopRetryInterval(100);

}  // namespace

EventTimerService& EventTimerService::getInstance()
{
    // Constructing the service creates the messaging context first, so the
    // context outlives it at exit and the sockets close on a live context.
    static EventTimerService instance;
    return instance;
}

EventTimerService::EventTimerService() : Thread("EventTimerService"), Log::LogClientProxy("EventTimerService")
{
    const Socket::ZMQ::PathInproc path(kInternalChannel, true);
    publisher_ = std::make_shared<Socket::ZMQ::Publish>(path);
    subscriber_ = std::make_shared<Socket::ZMQ::Subscribe>(Socket::ZMQ::PathInproc(kInternalChannel, false));
    StartThread();
}

EventTimerService::~EventTimerService()
{
    // The thread has no stop request of its own and may be blocked in an
    // untimed receive: clear alive, then wake it with an empty frame (which
    // it treats as a time-out) until it confirms, and only then let the
    // sockets go.
    SetAlive(false);
    std::unique_lock<std::mutex> lock(stopMutex_);
    while (!stopped_) {
        lock.unlock();
        try {
            Publish(std::string());
        } catch (const std::exception&) {
            // Nothing to wake it with; the thread still ends at its next time-out.
        }
        lock.lock();
        stoppedChanged_.wait_for(lock, kStopRetryInterval, [this] { return stopped_; });
    }
    lock.unlock();
    JoinThread();
}

void EventTimerService::SendEventAfter(const Socket::ZMQ::Path& path, unsigned long delayMs, TEventType type,
                                       const std::string& data)
{
    // The internal message carries 32 bits; a longer delay must not wrap to a short one.
    const auto delay =
        static_cast<unsigned int>(std::min<unsigned long long>(delayMs, std::numeric_limits<std::uint32_t>::max()));
    BinaryBuffer message(BinaryBuffer::kDefaultCapacity);
    message.Append(path.GetAddress());
    message.Append(delay);
    message.Append(static_cast<unsigned int>(type));
    message.Append(data);
    Publish(static_cast<std::string>(message));
}

void EventTimerService::Publish(const std::string& frame)
{
    std::lock_guard<std::mutex> lock(publisherMutex_);
    publisher_->Send(frame);
}

void EventTimerService::Report(const std::string& message, Log::ELogLevel level)
{
    try {
        Log(message, level);
    } catch (const std::exception&) {
        // The log is unreachable; the event service itself is still fine.
    }
}

void EventTimerService::MarkStopped()
{
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopped_ = true;
    stoppedChanged_.notify_all();
}

void EventTimerService::ThreadMain()
{
    // However the loop is left, the destructor must learn of it.
    struct StoppedMarker {
        EventTimerService& service;
        ~StoppedMarker() { service.MarkStopped(); }
    } stoppedMarker{*this};

    // Without the privilege for a negative nice value the events still go
    // out, only at normal priority.
    raisedPriority_ = SetPriority(kPriority);
    if (!raisedPriority_) {
        Report("unable to set thread priority " + std::to_string(kPriority) + ", running at normal priority",
               Log::LogLevel::WARN);
    }
    SignalThreadStarted();

    int receiveFailures = 0;
    while (IsThreadAlive()) {
        std::string frame;
        try {
            frame = subscriber_->Receive();
            receiveFailures = 0;
        } catch (const std::exception& error) {
            Report(std::string("receive failed: ") + error.what(), Log::LogLevel::ERROR);
            if (++receiveFailures >= kMaxConsecutiveReceiveFailures) {
                Report("giving up after repeated receive failures", Log::LogLevel::FATAL);
                break;
            }
            continue;
        }
        if (!IsThreadAlive()) {
            break;
        }
        const TTimePoint now = TClock::now();
        if (!frame.empty()) {
            BinaryBuffer message(frame);
            TItem item;
            item.address = message.GetString(true);
            const unsigned int delay = message.GetUint32(true);
            item.type = static_cast<TEventType>(message.GetUint32(true));
            item.data = message.GetString(true);
            item.deadline = now + std::chrono::milliseconds(delay);
            items_.push_back(std::move(item));
        }
        SendEvents(now);
        // Recomputed after every wake-up, not only when an item arrives: a
        // time-out left over from an event already sent could otherwise
        // overshoot the next deadline.
        try {
            UpdateSleepTime(*subscriber_, TClock::now());
        } catch (const std::exception& error) {
            Report(std::string("unable to set the receive time-out: ") + error.what(), Log::LogLevel::ERROR);
        }
    }
}

void EventTimerService::UpdateSleepTime(Socket::ZMQ::Subscribe& subscriber, TTimePoint now)
{
    long long minimum = kNoDueItemTimeoutMs;
    for (const TItem& item : items_) {
        const long long remaining =
            std::chrono::duration_cast<std::chrono::nanoseconds>(item.deadline - now).count() / 1000000;
        if (remaining >= 1) {
            minimum = std::min(minimum, remaining);
        }
    }
    subscriber.SetTimeout(static_cast<int>(minimum));
}

void EventTimerService::SendEvents(TTimePoint now)
{
    // Due items leave in arrival order; the others keep theirs.
    std::vector<TItem> due;
    auto keep = items_.begin();
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->deadline - now < std::chrono::milliseconds(1)) {
            due.push_back(std::move(*it));
        } else {
            if (keep != it) {
                *keep = std::move(*it);
            }
            ++keep;
        }
    }
    items_.erase(keep, items_.end());

    for (const TItem& item : due) {
        try {
            SendItem(item);
        } catch (const std::exception& error) {
            // One bad address or refused send costs only its own event.
            Report("unable to send event " + std::to_string(item.type) + " to " + item.address + ": " + error.what(),
                   Log::LogLevel::ERROR);
        }
    }
}

void EventTimerService::SendItem(const TItem& item)
{
    Socket::ZMQ::Request request(Socket::ZMQ::PathFromString(item.address, false));
    Event::SendEvent(request, item.type, item.data);
    request.SetLinger(kSendLingerMs);
}

}  // namespace Tarnweld
