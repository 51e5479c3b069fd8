/*
 * Checks that a stop request ends a StoppableWait early, whether it comes before or during the
 * wait, and that it counts for one wait only. Wait() returns true when the full time has passed
 * and false when it was stopped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tarnweld/base/StoppableWait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Tarnweld::Utils::StoppableWait;

TEST(StoppableWait, StopBeforeWaitIsConsumedByThatWait)
{
    StoppableWait wait;
    wait.RequestStop();

    auto start = Clock::now();
    EXPECT_FALSE(wait.Wait(1000));
    EXPECT_LT(Clock::now() - start, 500ms);

    // The stop was used up by the first wait, so this one has to last its full time.
    start = Clock::now();
    EXPECT_TRUE(wait.Wait(300));
    EXPECT_GE(Clock::now() - start, 300ms);
}

TEST(StoppableWait, ResetDropsPendingStop)
{
    StoppableWait wait;
    wait.RequestStop();
    wait.Reset();
    const auto start = Clock::now();
    EXPECT_TRUE(wait.Wait(50));
    EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(StoppableWait, StopFromAnotherThreadEndsWaitEarly)
{
    StoppableWait wait;
    std::atomic<bool> result{true};
    std::atomic<bool> waiting{false};
    const auto start = Clock::now();
    std::thread waiter([&] {
        waiting = true;
        result = wait.Wait(20000);
    });
    // The flag is set just before Wait() is entered, so the stop may arrive shortly before the
    // wait or during it. Both must end it, as a stop is remembered.
    while (!waiting) {
        std::this_thread::yield();
    }
    wait.RequestStop();
    waiter.join();
    EXPECT_FALSE(result);
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(StoppableWait, WaitTillStopReturnsOnStopAndConsumesIt)
{
    StoppableWait wait;
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        wait.WaitTillStop();
        returned = true;
    });
    wait.RequestStop();
    waiter.join();
    EXPECT_TRUE(returned);
    // Would return false at once if WaitTillStop() had left the stop pending.
    EXPECT_TRUE(wait.Wait(20));
}

}  // namespace
