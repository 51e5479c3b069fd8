// The rule that keeps Socket.IO answers, which carry no id, apart: no late
// answer ever releases a punch it does not belong to.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarnweld/tna/Registration.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {
namespace {

using namespace std::chrono_literals;

SAnswer Processed(const std::string& direction)
{
    SAnswer answer;
    answer.kind = EAnswerKind::TagScanProcessed;
    answer.detail = direction;
    return answer;
}

class SocketIoRegistrationTest : public ::testing::Test {
protected:
    SocketIoRegistrationTest()
        : registration_(
              [this](const TagPunch& punch) {
                  {
                      std::lock_guard<std::mutex> lock(mutex_);
                      emitted_.push_back(punch.GetTagId());
                  }
                  ++emits_;
                  return emitWorks_.load();
              },
              nullptr)
    {
        registration_.SetTimeout(1);
        registration_.OnConnection(true);
    }

    // Registers on another thread, returning once the scan was emitted; the
    // answer comes from the test.
    std::future<SAnswer> RegisterLater(const TagPunch& punch)
    {
        const std::size_t before = emits_;
        auto result = std::async(std::launch::async, [this, punch] { return registration_.Register(punch); });
        while (emits_ == before) {
            std::this_thread::sleep_for(1ms);
        }
        return result;
    }

    std::vector<std::string> Emitted()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return emitted_;
    }

    std::mutex mutex_;
    std::vector<std::string> emitted_;  // guarded by mutex_
    std::atomic<std::size_t> emits_{0};
    std::atomic<bool> emitWorks_{true};
    SocketIoRegistration registration_;
};

const TagPunch kA(100, {0x0A});
const TagPunch kB(101, {0x0B});
const TagPunch kC(102, {0x0C});

TEST_F(SocketIoRegistrationTest, TheAnswerBelongsToTheOneScanWaiting)
{
    auto a = RegisterLater(kA);
    registration_.OnAnswer(Processed("OUT"));
    const SAnswer answer = a.get();
    EXPECT_EQ(static_cast<int>(answer.kind), static_cast<int>(EAnswerKind::TagScanProcessed));
    EXPECT_EQ(answer.detail, "OUT");
    EXPECT_EQ(registration_.OwedAnswers(), 0u);
}

// A times out; its late answer arrives while B would be waiting: B must not
// be released by it. The rule: B is not emitted at all while A's answer is
// owed; it is kept for the upload.
TEST_F(SocketIoRegistrationTest, ALateAnswerNeverReleasesTheNextPunch)
{
    const auto start = std::chrono::steady_clock::now();
    const SAnswer a = registration_.Register(kA);  // nobody answers
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(static_cast<int>(a.kind), static_cast<int>(EAnswerKind::TimedOut));
    EXPECT_EQ(Judge(EExchange::Registration, a).outcome, EOutcome::Keep);
    EXPECT_EQ(registration_.OwedAnswers(), 1u);

    const SAnswer b = registration_.Register(kB);
    EXPECT_EQ(static_cast<int>(b.kind), static_cast<int>(EAnswerKind::NotSent));
    EXPECT_EQ(Judge(EExchange::Registration, b).outcome, EOutcome::Keep);
    EXPECT_EQ(Emitted(), (std::vector<std::string>{"0A"}));

    // A's answer, late: it pays the debt and nothing is waiting for it.
    registration_.OnAnswer(Processed("IN"));
    EXPECT_EQ(registration_.OwedAnswers(), 0u);

    // From now on answers belong to their scans again.
    auto c = RegisterLater(kC);
    registration_.OnAnswer(Processed("OUT"));
    EXPECT_EQ(c.get().detail, "OUT");
}

TEST_F(SocketIoRegistrationTest, AClosedConnectionKeepsThePunchInFlightAndForgivesTheDebt)
{
    EXPECT_EQ(static_cast<int>(registration_.Register(kA).kind), static_cast<int>(EAnswerKind::TimedOut));
    EXPECT_EQ(registration_.OwedAnswers(), 1u);
    // Answers never cross connections: a new one owes nothing.
    registration_.OnConnection(false);
    registration_.OnConnection(true);
    EXPECT_EQ(registration_.OwedAnswers(), 0u);

    auto b = RegisterLater(kB);
    registration_.OnConnection(false);
    const SAnswer dropped = b.get();
    EXPECT_EQ(static_cast<int>(dropped.kind), static_cast<int>(EAnswerKind::Dropped));
    EXPECT_EQ(Judge(EExchange::Registration, dropped).outcome, EOutcome::Keep);

    // Without a connection nothing is emitted.
    EXPECT_EQ(static_cast<int>(registration_.Register(kC).kind), static_cast<int>(EAnswerKind::NotSent));
    EXPECT_EQ(Emitted().size(), 2u);
}

TEST_F(SocketIoRegistrationTest, AnswerWithNothingWaitingAndFailedEmitsReleaseNothing)
{
    registration_.OnAnswer(Processed("IN"));  // stray: ignored
    emitWorks_ = false;
    EXPECT_EQ(static_cast<int>(registration_.Register(kA).kind), static_cast<int>(EAnswerKind::NotSent));
    EXPECT_EQ(registration_.OwedAnswers(), 0u);
    emitWorks_ = true;
    auto b = RegisterLater(kB);
    SAnswer error;
    error.kind = EAnswerKind::TagScanError;
    registration_.OnAnswer(error);
    const SAnswer refused = b.get();
    EXPECT_EQ(Judge(EExchange::Registration, refused).outcome, EOutcome::Refused);
}

TEST_F(SocketIoRegistrationTest, CancelEndsTheWaitAtOnce)
{
    auto a = RegisterLater(kA);
    const auto start = std::chrono::steady_clock::now();
    registration_.Cancel();
    EXPECT_EQ(Judge(EExchange::Registration, a.get()).outcome, EOutcome::Keep);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(static_cast<int>(registration_.Register(kB).kind), static_cast<int>(EAnswerKind::NotSent));
}

}  // namespace
}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
