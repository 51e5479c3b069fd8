/*
 * Runs Timer against the real clock and, in the last test, against a scripted wait object.
 * Callbacks run on the timer's own thread and note their times in a CallbackLog, which the test
 * thread polls with WaitUntil(). Lower bounds on the measured times show that no callback comes
 * early, and Cancel() is called before the final checks of a repeating timer so that nothing
 * changes during them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tarnweld/base/Timer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Tarnweld::ITimer;
using Tarnweld::Timer;

// Returns true as soon as the predicate holds, or false once the bound has passed, so a callback
// that never comes fails the test instead of hanging it.
template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds bound = 5000ms)
{
    const auto deadline = Clock::now() + bound;
    while (!predicate()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Records when each callback ran.
class CallbackLog {
public:
    void Record()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        times_.push_back(Clock::now());
    }
    std::vector<Clock::time_point> Times()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }
    size_t Count() { return Times().size(); }
    Timer::TCallback Callback()
    {
        // Captures a plain pointer to the log, so the log must outlive the timer. The tests
        // declare it first, which makes it the last to be destroyed.
        return [this] { Record(); };
    }

private:
    std::mutex mutex_;
    std::vector<Clock::time_point> times_;  // guarded by mutex_
};

TEST(Timer, RepeatsEveryPeriodUntilCancel)
{
    CallbackLog log;
    const auto start = Clock::now();
    Timer timer(log.Callback(), 100, true, true, "repeat");
    EXPECT_FALSE(timer.IsFinished());
    ASSERT_TRUE(WaitUntil([&] { return log.Count() >= 4; }));

    timer.Cancel();
    EXPECT_TRUE(timer.IsFinished());
    const auto times = log.Times();
    EXPECT_GE(times[0] - start, 100ms);
    for (size_t i = 1; i < times.size(); ++i) {
        // The next wait begins after the callback returns, so a gap should not be shorter than the
        // 100 ms period; 5 ms are left as tolerance.
        EXPECT_GE(times[i] - times[i - 1], 95ms) << "callback " << i;
    }
    // Three whole periods, long enough for a timer that was still running to show itself.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(times.size(), log.Count()) << "callback after Cancel() returned";
}

TEST(Timer, OneShotRunsOnlyAfterRunAndOncePerRun)
{
    CallbackLog log;
    std::unique_ptr<ITimer> timer = Timer::CreateTimer(log.Callback(), 50, false, false, "oneshot");
    EXPECT_EQ("oneshot", timer->GetName());
    EXPECT_TRUE(timer->IsFinished());
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(0u, log.Count());

    for (size_t run = 1; run <= 2; ++run) {
        timer->Run();
        ASSERT_TRUE(WaitUntil([&] { return timer->IsFinished(); }));
        // The timer counts as finished only after its thread has left the callback, so the count
        // is already final here.
        EXPECT_EQ(run, log.Count());
    }
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(2u, log.Count());
}

TEST(Timer, ResetRestartsPeriodFromCall)
{
    CallbackLog log;
    Timer timer(log.Callback(), 300, true, true, "reset");
    std::this_thread::sleep_for(150ms);
    const auto resetAt = Clock::now();
    // Comes halfway through the first 300 ms period, before any callback, so times[0] belongs to
    // the restarted run and its 250 ms.
    timer.Reset(250);
    EXPECT_EQ(250u, timer.GetCountdownMs());
    ASSERT_TRUE(WaitUntil([&] { return log.Count() >= 2; }));
    timer.Cancel();

    const auto times = log.Times();
    // Rounding the time Reset() took down to whole milliseconds may start the
    // wait up to a millisecond early.
    EXPECT_GE(times[0] - resetAt, 249ms);
    EXPECT_GE(times[1] - times[0], 245ms);
}

// Reset() called while a callback runs has to wait for it; the next callback
// still comes one period after the Reset() call, not one period after the
// restarted thread began.
TEST(Timer, ResetDuringCallbackCountsPeriodFromCall)
{
    std::atomic<bool> inFirstCallback{false};
    std::atomic<bool> releaseFirstCallback{false};
    CallbackLog log;
    Timer timer(
        [&] {
            // The log stays empty until Record() below, so only the first callback blocks.
            if (log.Count() == 0) {
                inFirstCallback = true;
                WaitUntil([&] { return releaseFirstCallback.load(); });
            }
            log.Record();
        },
        400, true, true, "busy");
    ASSERT_TRUE(WaitUntil([&] { return inFirstCallback.load(); }));

    const auto resetAt = Clock::now();
    // Reset() blocks until the running callback ends, so it needs a thread of its own while this
    // one holds the callback back and then releases it.
    std::thread resetter([&] { timer.Reset(); });
    std::this_thread::sleep_for(250ms);
    releaseFirstCallback = true;
    resetter.join();
    ASSERT_TRUE(WaitUntil([&] { return log.Count() >= 2; }));
    timer.Cancel();

    // Entry 0 is the blocked callback and entry 1 the first one after Reset(). About 250 of the
    // 400 ms pass while Reset() waits, leaving a wait of about 150. A period counted from the
    // restart would end near 650 ms, beyond the upper limit.
    const auto sinceReset = log.Times()[1] - resetAt;
    EXPECT_GE(sinceReset, 399ms);
    EXPECT_LT(sinceReset, 600ms);
}

// A wait object supplied by the caller decides when each period is over.
class ScriptedWait : public Tarnweld::Utils::IStoppableWait {
public:
    ScriptedWait(int fullWaits, std::vector<unsigned>& requested) : fullWaits_(fullWaits), requested_(requested) {}
    bool Wait(unsigned ms) override
    {
        requested_.push_back(ms);
        // With fullWaits at 3, three calls return true and the fourth returns false, which ends
        // the timer's loop. RequestStop() does nothing here, so the script alone decides the end.
        return fullWaits_-- > 0;
    }
    void WaitTillStop() override {}
    void RequestStop() override {}
    void Reset() override {}

private:
    int fullWaits_;
    std::vector<unsigned>& requested_;  // written only by the timer thread
};

TEST(Timer, SuppliedWaitObjectPacesCallbacks)
{
    std::vector<unsigned> requested;
    std::atomic<int> calls{0};
    Timer timer(
        std::make_unique<ScriptedWait>(3, requested), [&] { ++calls; }, 250, true, false, "scripted");
    timer.Run();
    ASSERT_TRUE(WaitUntil([&] { return timer.IsFinished(); }));
    timer.Cancel();
    EXPECT_EQ(3, calls);
    // Three waits led to a callback and the fourth ended the run, each asking for the whole
    // period. The vector can be read without a lock because the timer thread has ended.
    EXPECT_EQ((std::vector<unsigned>{250, 250, 250, 250}), requested);
}

}  // namespace
