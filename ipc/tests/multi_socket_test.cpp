/*
 * Drives the two poller classes with real inproc sockets: messages go in through push ends, and
 * the registered pull ends' callbacks record what arrived. Most tests call Poll on the test
 * thread, so their callbacks write to plain locals; the last one uses the holder's own thread and
 * passes results through Recorder, which locks. Before a Poll by hand that has to judge a sent
 * message, WaitReadable confirms that the message is there, so that a missing callback means the
 * poller did not serve the socket, not that the message was late.
 */
#include "tarnweld/ipc/MultiSocket.h"
#include "tarnweld/ipc/MultiSocketHolder.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestEndpoints.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/ipc/Sockets.h"

using namespace Tarnweld::Socket::ZMQ;

namespace {

// A pull socket with its own push peer on a fresh inproc name.
struct Channel {
    std::shared_ptr<Pull> pull;
    std::unique_ptr<Push> push;
};

Channel MakeChannel()
{
    const std::string name = "inproc://" + TarnweldTest::UniqueInprocName("poll");
    Channel channel;
    channel.pull = std::make_shared<Pull>(PathFromString(name, true));
    channel.push = std::make_unique<Push>(PathFromString(name, false));
    return channel;
}

// Waits (bounded) until the socket reports input, so that a following Poll sees it.
bool WaitReadable(Base& socket)
{
    // With a socket handle set, ZeroMQ ignores the second field, the file descriptor. The return
    // value is the number of ready items, so 1 means input; a timeout after two seconds (0) and an
    // error (-1) both become false.
    zmq_pollitem_t item{socket.GetZmqSocket(), 0, ZMQ_POLLIN, 0};
    return zmq_poll(&item, 1, 2000) == 1;
}

// Collects what callbacks on the poll thread saw.
class Recorder {
public:
    void Add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
        changed_.notify_all();
    }
    std::vector<std::string> WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before the first wait, so entries added earlier are not missed.
        // After five seconds the list is returned even if it is too short, so callers have to
        // check its size.
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return entries_.size() >= count; });
        return entries_;
    }

private:
    std::mutex mutex_;  // guards entries_
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

}  // namespace

TEST(MultiSocket, EmptyPollTimesOutAndFlagIsReadOnce)
{
    MultiSocket poller;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(poller.Poll(50));
    // The bound is 5 ms under the requested 50, so a timer that wakes slightly early does not fail
    // the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_TRUE(poller.IsPollTimeout());
    EXPECT_FALSE(poller.IsPollTimeout());
}

TEST(MultiSocket, CallbacksRunInRegistrationOrderAfterTheScan)
{
    Channel first = MakeChannel();
    Channel second = MakeChannel();
    // Never gets a message. Registered between the other two, it would show up in calls if
    // callbacks were matched to the wrong sockets.
    Channel idle = MakeChannel();
    MultiSocket poller;
    std::vector<std::string> calls;
    // Registered second before first; the first callback to run removes the
    // other socket, whose callback must still run: callbacks are collected first.
    poller.AddSocket(second.pull, [&] {
        calls.push_back("second:" + second.pull->Receive());
        poller.RemoveSocket(first.pull);
    });
    poller.AddSocket(idle.pull, [&] { calls.push_back("idle"); });
    poller.AddSocket(first.pull, [&] { calls.push_back("first:" + first.pull->Receive()); });

    first.push->Send("1");
    second.push->Send("2");
    // Both sockets must be ready before the single Poll. If only second were ready, its callback
    // would remove first before that one had been collected, and "first:1" would be missing.
    ASSERT_TRUE(WaitReadable(*first.pull));
    ASSERT_TRUE(WaitReadable(*second.pull));
    EXPECT_TRUE(poller.Poll(1000));
    EXPECT_FALSE(poller.IsPollTimeout());
    EXPECT_EQ(calls, (std::vector<std::string>{"second:2", "first:1"}));

    // The removed socket is no longer polled.
    first.push->Send("again");
    ASSERT_TRUE(WaitReadable(*first.pull));
    EXPECT_TRUE(poller.Poll(50));
    EXPECT_TRUE(poller.IsPollTimeout());
}

TEST(MultiSocket, SwappingOneSocketForAnotherPollsTheNewOne)
{
    Channel old = MakeChannel();
    Channel replacement = MakeChannel();
    MultiSocket poller;
    std::vector<std::string> calls;
    poller.AddSocket(old.pull, [&] { calls.push_back("old"); });
    // Polls once with the old socket, so that a poller which keeps its poll list between calls and
    // renews it only when the count changes would be caught after the swap.
    EXPECT_TRUE(poller.Poll(0));

    // Same count, different socket at the same position.
    poller.RemoveSocket(old.pull);
    poller.AddSocket(replacement.pull, [&] { calls.push_back("new:" + replacement.pull->Receive()); });
    replacement.push->Send("x");
    ASSERT_TRUE(WaitReadable(*replacement.pull));
    EXPECT_NO_THROW(poller.Poll(1000));
    EXPECT_EQ(calls, (std::vector<std::string>{"new:x"}));
}

TEST(MultiSocketHolder, IdsAreNeverReplacedAndUnknownIdsThrow)
{
    Channel kept = MakeChannel();
    Channel ignored = MakeChannel();
    MultiSocketHolder holder;
    int keptCalls = 0;
    int ignoredCalls = 0;
    holder.AddSocket("in", kept.pull, [&] {
        ++keptCalls;
        kept.pull->Receive();
    });
    holder.AddSocket("in", ignored.pull, [&] {
        ++ignoredCalls;
        ignored.pull->Receive();
    });
    // The overload without a callback must leave a taken id alone too.
    holder.AddSocket("in", ignored.pull);
    EXPECT_EQ(holder.GetSocket("in"), kept.pull);

    // The ignored socket gets its message first and is known to be readable before Poll, so a
    // count of zero shows that it was never registered.
    ignored.push->Send("y");
    kept.push->Send("x");
    ASSERT_TRUE(WaitReadable(*kept.pull));
    ASSERT_TRUE(WaitReadable(*ignored.pull));
    holder.Poll(1000);
    EXPECT_EQ(keptCalls, 1);
    EXPECT_EQ(ignoredCalls, 0);

    try {
        holder.GetSocket("x");
        FAIL() << "no exception";
    } catch (const Tarnweld::Exception& error) {
        EXPECT_EQ(std::string(error.what()), "[ EXCEPTION ] MultiSocketHolder: No socket with id: x");
    }

    // Removing by id forgets the name but keeps polling; removing by socket stops both.
    holder.RemoveSocket("in");
    EXPECT_THROW(holder.GetSocket("in"), Tarnweld::Exception);
    kept.push->Send("x");
    ASSERT_TRUE(WaitReadable(*kept.pull));
    holder.Poll(1000);
    EXPECT_EQ(keptCalls, 2);

    holder.AddSocket("in", kept.pull);
    // The pointer to Base selects removal by socket, which has to drop the id as well as the
    // polling.
    holder.RemoveSocket(std::shared_ptr<Base>(kept.pull));
    EXPECT_THROW(holder.GetSocket("in"), Tarnweld::Exception);
    kept.push->Send("x");
    ASSERT_TRUE(WaitReadable(*kept.pull));
    holder.Poll(50);
    EXPECT_EQ(keptCalls, 2);
}

TEST(MultiSocketHolder, PollThreadDispatchesAndSurvivesThrowingCallbacks)
{
    Channel a = MakeChannel();
    Channel b = MakeChannel();
    Recorder recorder;
    auto holder = std::make_unique<MultiSocketHolder>();
    holder->AddSocket("a", a.pull, [&] {
        // Receiving before the throw takes "boom" off the queue, so the next round reads "1"
        // instead of failing on the same message again.
        const std::string data = a.pull->Receive();
        if (data == "boom") {
            throw std::runtime_error("callback failed");
        }
        recorder.Add("a:" + data);
    });
    holder->AddSocket("b", b.pull, [&] { recorder.Add("b:" + b.pull->Receive()); });
    auto narrowed = std::dynamic_pointer_cast<Pull>(holder->GetSocket("b"));
    EXPECT_EQ(narrowed, b.pull);

    // Capture starts before the thread does and is read only after the holder is gone, so no
    // output of the poll thread is missed.
    testing::internal::CaptureStderr();
    holder->Start();
    a.push->Send("boom");
    a.push->Send("1");
    b.push->Send("2");
    // Two sockets feed the recorder and their relative order is not fixed, so the entries are
    // searched for and not compared as a list.
    const std::vector<std::string> seen = recorder.WaitFor(2);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "a:1"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "b:2"), seen.end());

    holder.reset();  // returns once no callback runs any more
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("callback failed\n"), std::string::npos) << errors;

    // Nothing polls after destruction: the message stays queued.
    a.push->Send("late");
    ASSERT_TRUE(WaitReadable(*a.pull));
    // Waiting for zero entries returns at once with what is recorded; still two means that "late"
    // reached no callback.
    EXPECT_EQ(recorder.WaitFor(0).size(), 2u);
}
