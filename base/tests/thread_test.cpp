#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tarnweld/base/Exception.h"
#include "tarnweld/base/Thread.h"

// Stand-in for the messaging library's error type: the base library links no
// messaging library and must still tell this error apart from others.
namespace zmq {
class error_t : public std::exception {
public:
    const char* what() const noexcept override { return "Address already in use"; }
};
}  // namespace zmq

namespace {

using namespace std::chrono_literals;

template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds bound = 5000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

pid_t CurrentTid()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

class BodyThread : public Tarnweld::Thread {
public:
    BodyThread(const std::string& name, std::function<void(BodyThread&)> body) : Thread(name), body_(std::move(body)) {}
    ~BodyThread() override { CancelThread(); }

protected:
    void ThreadMain() override { body_(*this); }

private:
    std::function<void(BodyThread&)> body_;
};

TEST(Thread, StartReturnsAfterSignalWhileMainStillRuns)
{
    std::atomic<bool> release{false};
    std::atomic<bool> mainEnded{false};
    std::atomic<pid_t> tidInside{0};
    BodyThread thread("worker", [&](BodyThread& self) {
        tidInside = CurrentTid();
        self.SignalThreadStarted();
        WaitUntil([&] { return release.load(); });
        mainEnded = true;
    });

    thread.StartThread();
    thread.WaitForThreadStart();
    EXPECT_FALSE(mainEnded);
    EXPECT_TRUE(thread.IsThreadAlive());
    EXPECT_EQ(tidInside.load(), thread.GetThreadTID());
    EXPECT_NE(CurrentTid(), thread.GetThreadTID());
    EXPECT_EQ(::getpid(), thread.GetThreadPID());

    release = true;
    thread.JoinThread();
    EXPECT_TRUE(mainEnded);
    EXPECT_FALSE(thread.IsThreadAlive());
}

// A thread that never signals must still release WaitForThreadStart() when its
// main function ends, however it ends; exceptions are reported on one line.
TEST(Thread, StartReturnsWhenMainEndsWithoutSignal)
{
    struct Case {
        const char* title;
        std::function<void()> body;
        std::string expectedStderr;
    };
    const Case cases[] = {
        {"returns", [] {}, ""},
        {"Tarnweld exception", [] { throw Tarnweld::Exception("Config", "bad entry"); },
         "Thread: worker: Tarnweld exception occured: [ EXCEPTION ] Config: bad entry\n"},
        {"messaging error", [] { throw zmq::error_t(); },
         "Thread: worker: zmq exception occured: Address already in use\n"},
        {"standard exception", [] { throw std::runtime_error("out of range"); },
         "Thread: worker: exception occured: out of range\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        BodyThread thread("worker", [&c](BodyThread&) { c.body(); });
        testing::internal::CaptureStderr();
        thread.StartThread();
        thread.WaitForThreadStart();
        thread.JoinThread();
        EXPECT_EQ(c.expectedStderr, testing::internal::GetCapturedStderr());
        EXPECT_FALSE(thread.IsThreadAlive());
    }
}

TEST(Thread, CancelEndsLoopPollingAlive)
{
    std::atomic<int> rounds{0};
    BodyThread thread("looper", [&](BodyThread& self) {
        self.SignalThreadStarted();
        while (self.IsThreadAlive()) {
            ++rounds;
            std::this_thread::sleep_for(1ms);
        }
    });
    thread.StartThread();
    thread.WaitForThreadStart();
    ASSERT_TRUE(WaitUntil([&] { return rounds > 0; }));
    thread.CancelThread();
    EXPECT_FALSE(thread.IsThreadAlive());
    const int roundsAtCancel = rounds;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(roundsAtCancel, rounds);
}

// A second start after a run that ended unjoined must join the earlier run
// (replacing a joinable std::thread ends the process), and its handshake waits
// for the new run's own signal.
TEST(Thread, RestartsAfterUnjoinedRun)
{
    std::atomic<int> runs{0};
    std::atomic<bool> secondRunSignalled{false};
    BodyThread thread("restart", [&](BodyThread& self) {
        if (++runs == 2) {
            std::this_thread::sleep_for(50ms);
            secondRunSignalled = true;
            self.SignalThreadStarted();
            WaitUntil([&] { return !self.IsThreadAlive(); });
        }
    });
    thread.StartThread();
    thread.WaitForThreadStart();
    ASSERT_TRUE(WaitUntil([&] { return !thread.IsThreadAlive(); }));

    thread.StartThread();
    thread.WaitForThreadStart();
    EXPECT_TRUE(secondRunSignalled);
    EXPECT_EQ(2, runs);
    thread.CancelThread();
    EXPECT_FALSE(thread.IsThreadAlive());
}

TEST(Thread, CancelFromOwnThreadDoesNotWaitForItself)
{
    std::atomic<bool> returnedFromCancel{false};
    BodyThread thread("selfcancel", [&](BodyThread& self) {
        self.CancelThread();
        returnedFromCancel = true;
    });
    thread.StartThread();
    thread.WaitForThreadStart();
    thread.JoinThread();
    EXPECT_TRUE(returnedFromCancel);
}

// Each value either applies (and the thread's nice value shows it) or is
// refused and leaves the old priority; never an exception. Raising the nice
// value is allowed without privilege, lowering it may not be.
TEST(Thread, SetPriorityAppliesOrKeepsOldValue)
{
    const Tarnweld::Thread::TPriority values[] = {0, 5, 10, 19, 5, -10, 0};
    std::atomic<bool> done{false};
    BodyThread thread("prio", [&](BodyThread& self) {
        EXPECT_TRUE(self.SetPriority(0));
        EXPECT_EQ(0, self.GetPriority());
        for (const auto value : values) {
            SCOPED_TRACE(value);
            const auto before = self.GetPriority();
            bool applied = false;
            EXPECT_NO_THROW(applied = self.SetPriority(value));
            if (applied && value != before) {
                // Only a real change reaches the kernel; an unchanged value is
                // answered from the stored priority, whatever nice the test runs under.
                EXPECT_EQ(value, self.GetPriority());
                errno = 0;
                EXPECT_EQ(value, ::getpriority(PRIO_PROCESS, static_cast<id_t>(self.GetThreadTID())));
            } else if (!applied) {
                EXPECT_EQ(before, self.GetPriority());
            }
        }
        done = true;
    });
    thread.StartThread();
    thread.WaitForThreadStart();
    thread.JoinThread();
    EXPECT_TRUE(done);
}

}  // namespace

namespace {

std::string CurrentThreadName()
{
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof(name));
    return name;
}

// Creating a thread object must leave the creating thread's name alone; only
// the started thread carries the object's name.
TEST(Thread, ConstructionKeepsTheCallersName)
{
    std::thread creator([] {
        ::pthread_setname_np(::pthread_self(), "creator");
        std::string nameInside;
        BodyThread thread("worker-name", [&nameInside](BodyThread&) { nameInside = CurrentThreadName(); });
        EXPECT_EQ("creator", CurrentThreadName());
        thread.StartThread();
        thread.WaitForThreadStart();
        thread.JoinThread();
        EXPECT_EQ("worker-name", nameInside);
        EXPECT_EQ("creator", CurrentThreadName());
    });
    creator.join();
}

}  // namespace
