// The connection caps on their own: what is held, what is refused, and that
// a connection ended here is recognised when the stream socket's late close
// notice for it arrives.
#include <gtest/gtest.h>

#include <string>

#include "ConnectionLimiter.h"

namespace {

using Tarnweld::Core::Plugins::ConnectionLimiter;
using EVerdict = ConnectionLimiter::EVerdict;

const ConnectionLimiter::TClock::time_point kStart{};

TEST(InfoServerConnectionLimiter, RefusesBeyondEitherCapAndTakesAgainOnceOneEnds)
{
    ConnectionLimiter limiter;
    limiter.SetLimits(4, 2);
    struct SStep {
        const char* connection;
        const char* address;
        EVerdict verdict;
    };
    const SStep steps[] = {
        {"a1", "10.0.0.1", EVerdict::ADMITTED},     {"a2", "10.0.0.1", EVerdict::ADMITTED},
        {"a3", "10.0.0.1", EVerdict::OVER_ADDRESS}, {"b1", "10.0.0.2", EVerdict::ADMITTED},
        {"a1", "10.0.0.1", EVerdict::ADMITTED},  // held already: counts once
        {"c1", "10.0.0.3", EVerdict::ADMITTED},     {"d1", "10.0.0.4", EVerdict::OVER_TOTAL},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.connection);
        EXPECT_EQ(limiter.Admit(step.connection, step.address), step.verdict);
    }
    EXPECT_EQ(limiter.Count(), 4u);
    EXPECT_EQ(limiter.CountFor("10.0.0.1"), 2u);

    limiter.End("a1", kStart);
    EXPECT_FALSE(limiter.Holds("a1"));
    EXPECT_EQ(limiter.CountFor("10.0.0.1"), 1u);
    EXPECT_EQ(limiter.Admit("a4", "10.0.0.1"), EVerdict::ADMITTED);
    EXPECT_EQ(limiter.Admit("d2", "10.0.0.4"), EVerdict::OVER_TOTAL);
}

TEST(InfoServerConnectionLimiter, EndedConnectionsAreRememberedForAWhileAndWithinABound)
{
    ConnectionLimiter limiter;
    limiter.SetLimits(2, 2);
    ASSERT_EQ(limiter.Admit("held", "10.0.0.1"), EVerdict::ADMITTED);
    limiter.End("held", kStart);
    limiter.End("refused", kStart);  // never held: only remembered
    EXPECT_EQ(limiter.Count(), 0u);
    EXPECT_TRUE(limiter.Ended("held"));
    EXPECT_TRUE(limiter.Ended("refused"));

    limiter.Expire(kStart + ConnectionLimiter::kEndedKept - std::chrono::milliseconds(1));
    EXPECT_TRUE(limiter.Ended("held"));
    limiter.Expire(kStart + ConnectionLimiter::kEndedKept);
    EXPECT_FALSE(limiter.Ended("held"));
    EXPECT_FALSE(limiter.Ended("refused"));

    // A flood of refusals keeps the memory bounded: the oldest go first.
    for (std::size_t index = 0; index <= ConnectionLimiter::kEndedMemory; ++index) {
        limiter.End("flood-" + std::to_string(index), kStart);
    }
    EXPECT_FALSE(limiter.Ended("flood-0"));
    EXPECT_TRUE(limiter.Ended("flood-1"));
    EXPECT_TRUE(limiter.Ended("flood-" + std::to_string(ConnectionLimiter::kEndedMemory)));
}

}  // namespace
