#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarnweld/core/Event.h"
#include "tarnweld/core/EventTimerService.h"
#include "tarnweld/ipc/Sockets.h"

namespace Tarnweld {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

std::string UniqueName(const std::string& stem)
{
    static std::atomic<int> counter{0};
    return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

struct Received {
    Event event;
    Ms after{0};    // since the receiver's start time
    int items = 0;  // event items in the message
    bool wellFormed = false;
};

// A REP socket standing in for a module's event input.
class Receiver {
public:
    explicit Receiver(const Socket::ZMQ::Path& path) : socket_(path), start_(Clock::now()) {}

    void Restart() { start_ = Clock::now(); }

    // Waits up to timeout for one message; answers it when asked to.
    bool Receive(Received& received, Ms timeout = Ms(5000), bool answer = true)
    {
        socket_.SetTimeout(static_cast<int>(timeout.count()));
        const std::string frame = socket_.Receive();
        if (frame.empty()) {
            return false;
        }
        received.after = std::chrono::duration_cast<Ms>(Clock::now() - start_);
        Protocols::ProtocolV1 message;
        static_cast<BinaryBuffer&>(message) = frame;
        received.wellFormed = message.GetUint32(true) == Protocols::ProtocolV1::kMagic;
        received.items = 0;
        while (received.wellFormed && Event::IsInProtocol(message)) {
            message >> received.event;
            ++received.items;
        }
        received.wellFormed = received.wellFormed && message.IsEnd();
        if (answer) {
            socket_.SendOK();
        }
        return true;
    }

private:
    Socket::ZMQ::Reply socket_;
    Clock::time_point start_;
};

// Generous: the machine running the tests may be busy; only gross lateness fails.
constexpr Ms kLateness(1500);

TEST(EventTimerService, SendsOneEventAfterItsDelay)
{
    const Socket::ZMQ::PathInproc bindPath(UniqueName("event-timer"), true);
    Receiver receiver(bindPath);

    const Socket::ZMQ::PathFromString target(bindPath.GetAddress(), false);
    receiver.Restart();
    Event::SendEventAfter(target, 150, EVENT_TYPE_DEVICE, "{\"device_event\":1,\"id\":[\"a\"]}");

    Received received;
    ASSERT_TRUE(receiver.Receive(received));
    EXPECT_GE(received.after.count(), 149);  // due up to 1 ms early
    EXPECT_LT(received.after.count(), (Ms(150) + kLateness).count());
    EXPECT_TRUE(received.wellFormed);
    EXPECT_EQ(received.items, 1);
    EXPECT_EQ(received.event.GetEventType(), EVENT_TYPE_DEVICE);
    EXPECT_EQ(received.event.GetData(), "{\"device_event\":1,\"id\":[\"a\"]}");

    // When the thread could raise its priority, it did so to exactly -10.
    EventTimerService& service = EventTimerService::getInstance();
    EXPECT_EQ(service.GetPriority() == EventTimerService::kPriority, service.HasRaisedPriority());
}

TEST(EventTimerService, PendingEventsLeaveInDeadlineOrder)
{
    const std::string address = "ipc://@/tarnweld-test/" + UniqueName("event-timer");
    Receiver receiver(Socket::ZMQ::PathFromString(address, true));
    const Socket::ZMQ::PathFromString target(address, false);

    receiver.Restart();
    Event::SendEventAfter(target, 700, EVENT_TYPE_SERVICE, "late");
    Event::SendEventAfter(target, 350, EVENT_TYPE_SERVICE, "middle");
    Event::SendEventAfter(target, 0, EVENT_TYPE_SERVICE, "now");

    const std::vector<std::pair<std::string, Ms>> expected = {{"now", Ms(0)}, {"middle", Ms(350)}, {"late", Ms(700)}};
    for (const auto& [data, delay] : expected) {
        SCOPED_TRACE(data);
        Received received;
        ASSERT_TRUE(receiver.Receive(received));
        EXPECT_EQ(received.event.GetData(), data);
        EXPECT_EQ(received.items, 1);
        EXPECT_GE(received.after.count(), (delay - Ms(1)).count());
        EXPECT_LT(received.after.count(), (delay + kLateness).count());
    }
}

// The second event is due shortly after the first. Its wake-up must not wait
// for a time-out computed for the first one (which would send it at about
// twice the first delay).
TEST(EventTimerService, FollowingEventIsNotHeldBackByAnEarlierTimeout)
{
    const Socket::ZMQ::PathInproc bindPath(UniqueName("event-timer"), true);
    Receiver receiver(bindPath);
    const Socket::ZMQ::PathFromString target(bindPath.GetAddress(), false);

    receiver.Restart();
    Event::SendEventAfter(target, 600, EVENT_TYPE_SERVICE, "first");
    Event::SendEventAfter(target, 640, EVENT_TYPE_SERVICE, "second");

    Received first;
    Received second;
    ASSERT_TRUE(receiver.Receive(first));
    ASSERT_TRUE(receiver.Receive(second));
    EXPECT_EQ(first.event.GetData(), "first");
    EXPECT_EQ(second.event.GetData(), "second");
    EXPECT_GE(second.after.count(), 639);
    EXPECT_LT(second.after.count(), 1000);  // a stale 600 ms time-out would give about 1200
}

// Bad addresses, receivers that are not there and receivers that never
// answer cost only their own events.
TEST(EventTimerService, FailingAndSilentReceiversDoNotStopOthers)
{
    const Socket::ZMQ::PathInproc silentPath(UniqueName("event-timer-silent"), true);
    Receiver silent(silentPath);
    const Socket::ZMQ::PathInproc bindPath(UniqueName("event-timer"), true);
    Receiver receiver(bindPath);

    Event::SendEventAfter(Socket::ZMQ::PathFromString("nonsense://nowhere", false), 0, EVENT_TYPE_SERVICE, "bad");
    Event::SendEventAfter(Socket::ZMQ::PathFromString("tcp://", false), 0, EVENT_TYPE_SERVICE, "bad");
    Event::SendEventAfter(Socket::ZMQ::PathIpc("@/tarnweld-test/" + UniqueName("nobody"), false), 0, EVENT_TYPE_SERVICE,
                          "absent");
    Event::SendEventAfter(Socket::ZMQ::PathFromString(silentPath.GetAddress(), false), 0, EVENT_TYPE_SERVICE,
                          "unanswered");
    Event::SendEventAfter(Socket::ZMQ::PathFromString(silentPath.GetAddress(), false), 50, EVENT_TYPE_SERVICE,
                          "unanswered again");
    Event::SendEventAfter(Socket::ZMQ::PathFromString(bindPath.GetAddress(), false), 100, EVENT_TYPE_DEVICE, "ok");

    Received received;
    ASSERT_TRUE(receiver.Receive(received));
    EXPECT_EQ(received.event.GetData(), "ok");

    // "ok" was due after both events to the silent receiver, which never
    // answers: neither send waited for it. It did get the first one.
    ASSERT_TRUE(silent.Receive(received, Ms(5000), false));
    EXPECT_EQ(received.event.GetData(), "unanswered");
}

// The request socket of a sent event lingers, so a receiver that binds a
// little later still gets it.
TEST(EventTimerService, ReceiverBindingShortlyAfterTheSendGetsTheEvent)
{
    const std::string address = "ipc://@/tarnweld-test/" + UniqueName("event-timer-late");
    Event::SendEventAfter(Socket::ZMQ::PathFromString(address, false), 0, EVENT_TYPE_SERVICE, "waited");
    std::this_thread::sleep_for(Ms(200));  // not synchronisation: lets the send happen before the bind
    Receiver receiver(Socket::ZMQ::PathFromString(address, true));
    Received received;
    ASSERT_TRUE(receiver.Receive(received));
    EXPECT_EQ(received.event.GetData(), "waited");
}

TEST(EventTimerService, ManyThreadsSendAtOnce)
{
    const Socket::ZMQ::PathInproc bindPath(UniqueName("event-timer"), true);
    Receiver receiver(bindPath);
    const Socket::ZMQ::PathFromString target(bindPath.GetAddress(), false);

    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&target, t] {
            for (int i = 0; i < kEach; ++i) {
                Event::SendEventAfter(target, static_cast<unsigned long>(i % 3), EVENT_TYPE_SERVICE,
                                      std::to_string(t) + ":" + std::to_string(i));
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }

    int count = 0;
    Received received;
    while (count < kThreads * kEach && receiver.Receive(received)) {
        ++count;
        EXPECT_EQ(received.items, 1);
    }
    EXPECT_EQ(count, kThreads * kEach);
}

// At exit the service stops its thread before its sockets and the messaging
// context go, also with events pending and a thread blocked in its receive.
TEST(EventTimerServiceDeathTest, ProcessExitsCleanlyWithEventsPending)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Event::SendEventAfter(Socket::ZMQ::PathIpc("@/tarnweld-test/" + UniqueName("exit"), false), 60000,
                                  EVENT_TYPE_SERVICE, "never");
            Event::SendEventAfter(Socket::ZMQ::PathIpc("@/tarnweld-test/" + UniqueName("exit"), false), 0,
                                  EVENT_TYPE_SERVICE, "now");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(EventTimerServiceDeathTest, ProcessExitsCleanlyWhenNeverUsedForSending)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            EventTimerService::getInstance();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Tarnweld
