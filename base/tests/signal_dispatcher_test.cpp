/*
 * Sends real signals to the test process and checks which handlers SignalDispatcher runs, in what
 * order and on which thread. Handlers made by Recorder() append to calls_ from a thread other than
 * the test's, so a test first waits with WaitUntil() or PassBarrier() and then reads a copy
 * through Calls(). The handler table is shared between dispatcher objects, and destroying one of
 * them empties it for the others too, the fixture's barrier included.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnweld/base/SignalDispatcher.h"

namespace {

using namespace std::chrono_literals;
using Tarnweld::SignalDispatcher;

// Polls about once a millisecond and gives up with false after the bound. The predicate is tested
// before the clock, so a condition that already holds succeeds without sleeping.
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

struct Call {
    std::string handler;
    int signal;
    std::thread::id thread;
};

// Records handler calls. SIGUSR2 serves as a barrier: the dispatcher handles
// signals in arrival order, so once the barrier's handler has run, every
// signal sent before it has been handled.
class SignalDispatcherTest : public testing::Test {
protected:
    void SetUp() override
    {
        dispatcher_ = std::make_unique<SignalDispatcher>();
        dispatcher_->RegisterSignalHandler(SIGUSR2, [this](int) { ++barriers_; });
    }
    // The dispatcher has to go first, while the members its handlers use still exist. Left to the
    // destructor it would go last, after calls_ and mutex_, because it is declared before them.
    void TearDown() override { dispatcher_.reset(); }

    SignalDispatcher::THandler Recorder(const std::string& name)
    {
        return [this, name](int signal) {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back({name, signal, std::this_thread::get_id()});
        };
    }
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void PassBarrier()
    {
        // Read before the signal is sent; read afterwards, the count might already include this
        // barrier and the wait would never be satisfied.
        const int expected = barriers_ + 1;
        ASSERT_EQ(0, ::kill(::getpid(), SIGUSR2));
        ASSERT_TRUE(WaitUntil([&] { return barriers_ >= expected; }));
    }

    std::unique_ptr<SignalDispatcher> dispatcher_;
    std::atomic<int> barriers_{0};
    std::mutex mutex_;
    std::vector<Call> calls_;  // guarded by mutex_
};

struct Delivery {
    int signal;
    bool toThread;  // raise() interrupts this thread, kill() any thread of the process
};

// Also becomes part of the test name, as in SIGUSR1_raise, so it may hold only letters, digits and
// underscores. Any signal but SIGUSR1 is named SIGTERM, so a further signal needs its own branch.
std::string DeliveryName(const Delivery& delivery)
{
    return std::string(delivery.signal == SIGUSR1 ? "SIGUSR1" : "SIGTERM") + (delivery.toThread ? "_raise" : "_kill");
}

// GoogleTest finds this overload by argument type and uses it to show the parameter in its
// messages.
void PrintTo(const Delivery& delivery, std::ostream* out)
{
    *out << DeliveryName(delivery);
}

class SignalDispatcherDelivery : public SignalDispatcherTest, public testing::WithParamInterface<Delivery> {};

TEST_P(SignalDispatcherDelivery, CallsHandlersInOrderOncePerSignalOffSignalContext)
{
    const Delivery delivery = GetParam();
    dispatcher_->RegisterSignalHandler(delivery.signal, Recorder("first"));
    // A second dispatcher object adds to the same table.
    SignalDispatcher second;
    second.RegisterSignalHandler(delivery.signal, Recorder("second"));

    for (size_t sent = 1; sent <= 3; ++sent) {
        ASSERT_EQ(0, delivery.toThread ? ::raise(delivery.signal) : ::kill(::getpid(), delivery.signal));
        // Waits for both handlers, giving totals of 2, 4 and 6, before the next signal goes out: a
        // standard signal sent while the same one is pending is merged with it and would be lost.
        ASSERT_TRUE(WaitUntil([&] { return Calls().size() >= 2 * sent; }));
    }
    // Gives a surplus call time to show up, which would push the count above 6.
    PassBarrier();

    const auto calls = Calls();
    ASSERT_EQ(6u, calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(i % 2 == 0 ? "first" : "second", calls[i].handler);
        EXPECT_EQ(delivery.signal, calls[i].signal);
        EXPECT_NE(std::this_thread::get_id(), calls[i].thread);
    }
}

INSTANTIATE_TEST_SUITE_P(SignalDispatcher, SignalDispatcherDelivery,
                         testing::Values(Delivery{SIGUSR1, true}, Delivery{SIGTERM, false}),
                         [](const testing::TestParamInfo<Delivery>& info) { return DeliveryName(info.param); });

// After any dispatcher is destroyed the table is empty, yet the signal stays
// caught: its default action would end this process.
TEST_F(SignalDispatcherTest, DestroyingAnyDispatcherEmptiesTable)
{
    {
        SignalDispatcher other;
        other.RegisterSignalHandler(SIGUSR1, Recorder("old"));
    }
    // The end of the scope above also removed the fixture's barrier handler, and PassBarrier()
    // would time out without this new registration.
    dispatcher_->RegisterSignalHandler(SIGUSR2, [this](int) { ++barriers_; });
    ASSERT_EQ(0, ::raise(SIGUSR1));
    PassBarrier();
    EXPECT_TRUE(Calls().empty());

    dispatcher_->RegisterSignalHandler(SIGUSR1, Recorder("new"));
    ASSERT_EQ(0, ::raise(SIGUSR1));
    ASSERT_TRUE(WaitUntil([&] { return Calls().size() == 1; }));
    EXPECT_EQ("new", Calls()[0].handler);
}

void ForeignHandler(int) {}

TEST_F(SignalDispatcherTest, InstallsOperatingSystemHandlerOnlyOnce)
{
    // SIGURG is ignored by default and no other test here uses it, so the foreign handler left
    // installed at the end disturbs none of them.
    dispatcher_->RegisterSignalHandler(SIGURG, Recorder("first"));
    struct sigaction current {};
    ASSERT_EQ(0, ::sigaction(SIGURG, nullptr, &current));
    EXPECT_EQ(&SignalDispatcher::SignalHandler, current.sa_handler);

    struct sigaction foreign {};
    foreign.sa_handler = &ForeignHandler;
    ASSERT_EQ(0, ::sigaction(SIGURG, &foreign, nullptr));
    // Had this call installed the system handler again, it would have replaced ForeignHandler.
    dispatcher_->RegisterSignalHandler(SIGURG, Recorder("second"));
    ASSERT_EQ(0, ::sigaction(SIGURG, nullptr, &current));
    EXPECT_EQ(&ForeignHandler, current.sa_handler);
}

TEST_F(SignalDispatcherTest, FailingHandlerIsReportedAndOthersStillRun)
{
    dispatcher_->RegisterSignalHandler(SIGUSR1, [](int) { throw std::runtime_error("handler broke"); });
    // An empty std::function throws std::bad_function_call when called, which gives a second kind
    // of failure.
    dispatcher_->RegisterSignalHandler(SIGUSR1, SignalDispatcher::THandler());
    dispatcher_->RegisterSignalHandler(SIGUSR1, Recorder("after"));
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, ::raise(SIGUSR1));
    // The recorder was registered last, so once it has run both failing handlers have had their
    // turn and the capture can end.
    ASSERT_TRUE(WaitUntil([&] { return Calls().size() == 1; }));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, errors.find("handler broke")) << errors;
    EXPECT_NE(std::string::npos, errors.find("bad_function_call")) << errors;
}

TEST(SignalDispatcher, RejectsSignalThatCannotBeCaught)
{
    SignalDispatcher dispatcher;
    // The system refuses a handler for SIGKILL, and the refusal must reach the caller as an
    // exception.
    EXPECT_THROW(dispatcher.RegisterSignalHandler(SIGKILL, [](int) {}), std::system_error);
}

}  // namespace
