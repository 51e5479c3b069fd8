// The reader thread's loop against a scripted reader (the reader interface's
// own do-nothing base with the calls recorded): the order of starts, searches
// and stops, the pauses between them, the error path, and a stop in the
// middle of a long pause.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnweld/di-pn532/ReaderLoop.h"

namespace {

using Tarnweld::DeviceInterfaces::PN532::ReaderLoop;
using Tarnweld::DeviceInterfaces::PN532::ReaderLoopState;
using Tarnweld::DeviceInterfaces::PN532::SReaderSettings;
using Tarnweld::DeviceInterfaces::PN532::ReaderInterface::ReaderInterface;
using Level = Tarnweld::Log::LogLevel;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One call of the reader with its time, from which the tests work out the pauses.
struct SCall {
    std::string name;
    Clock::time_point at;
};

// Records every call; SearchTargets() runs the next scripted action (none
// left: the loop is asked to end).
class ScriptedReader : public ReaderInterface {
public:
    // The connection string merely satisfies the base class; the overrides below open no port.
    ScriptedReader() : ReaderInterface("pn532_uart:/dev/null", {}) {}

    void Start() override
    {
        // Recorded before the action runs, so a call that throws still shows up in the list.
        Record("Start");
        if (startAction)
            startAction();
    }
    void Stop() override { Record("Stop"); }
    void SearchTargets() override
    {
        Record("Search");
        if (next_ < script.size()) {
            // The index moves on before the action is called, so an action that throws is not run
            // again by the search after the restart.
            script[next_++]();
        } else {
            done = true;
        }
    }

    std::vector<std::function<void()>> script;
    std::function<void()> startAction;
    std::atomic<bool> done{false};

    // A copy made under the lock, so the result stays the same if the reader is called again.
    std::vector<SCall> Calls()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }
    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        for (const auto& call : Calls()) {
            names.push_back(call.name);
        }
        return names;
    }

private:
    void Record(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back({name, Clock::now()});
    }

    std::mutex mutex_;
    std::vector<SCall> calls_;
    std::size_t next_ = 0;
};

// Writes the delays straight into the settings, past the limits that Read() applies. That lets the
// tests use 10 or 80 ms where a configuration needs at least 500.
SReaderSettings Delays(unsigned select, unsigned afterRead, unsigned retry)
{
    SReaderSettings settings;
    settings.selectTargetLoopDelayMs = select;
    settings.afterSuccessReadDelayMs = afterRead;
    settings.retryAfterErrorLoopDelayMs = retry;
    return settings;
}

// A loop with its log kept as text, the level in front, as in "ERROR Reader thread error: callback
// failed". The log function captures this, so the object must stay in place.
struct SLoop {
    explicit SLoop(const SReaderSettings& settings)
        : loop(settings, [this](const std::string& text, Level::ELogLevel level) {
              std::lock_guard<std::mutex> guard(mutex);
              lines.push_back(Level::AsString(level) + " " + text);
          })
    {
    }
    // Ends by itself one search after the script has run out, when the reader sets done.
    void Run(ScriptedReader& reader)
    {
        loop.Run(reader, [&reader] { return !reader.done; });
    }
    ReaderLoop loop;
    std::mutex mutex;
    std::vector<std::string> lines;
};

// The cast cuts off fractions, so 79.9 ms counts as 79 and fails a lower bound of 80.
milliseconds Between(const SCall& from, const SCall& to)
{
    return std::chrono::duration_cast<milliseconds>(to.at - from.at);
}

TEST(ReaderLoop, ReadsAreFollowedByTheRepollPauseAndErrorsRestartTheReaderAfterTheRetryDelay)
{
    SLoop loop(Delays(0, 120, 80));
    ScriptedReader reader;
    reader.script = {
        [&] { loop.loop.SetState(ReaderLoopState::AfterRead); },  // a read
        [&] { loop.loop.SetState(ReaderLoopState::Error); },      // the port failed
        [] {},                                                    // nothing there
    };
    loop.Run(reader);
    // The first search sets AfterRead and the second, after the short pause, sets Error. The error
    // step stops the reader, waits 80 ms and lets it start again. The third search does nothing,
    // the fourth finds the script used up, and the last stop is the one Run() makes on its way
    // out.
    const std::vector<std::string> expected = {"Start", "Search", "Search", "Stop",
                                               "Start", "Search", "Search", "Stop"};
    EXPECT_EQ(reader.Names(), expected);
    const auto calls = reader.Calls();
    ASSERT_EQ(calls.size(), expected.size());
    // Pauses are lower bounds: the second search came after the short pause
    // that follows a read (not the after-success delay, which holds back
    // only the card read), the restart after the retry delay.
    EXPECT_GE(Between(calls[1], calls[2]), milliseconds(ReaderLoop::kRepollAfterReadMs));
    EXPECT_LT(Between(calls[1], calls[2]), milliseconds(2000));
    EXPECT_GE(Between(calls[3], calls[4]), milliseconds(80));
    // Setting the Error state writes no line; the loop logs exceptions only.
    EXPECT_TRUE(loop.lines.empty());
}

// Calls TakeRead() directly, without a running loop. The rows share one loop and build on each
// other, so their order matters, and each wait counts from the row before.
TEST(ReaderLoop, TheAfterSuccessDelayHoldsBackOnlyTheCardThatWasRead)
{
    SLoop loop(Delays(0, 300, 80));
    const struct {
        const char* what;
        std::vector<std::uint8_t> uid;
        milliseconds before;
        bool reported;
    } reads[] = {
        {"a card", {0x01}, milliseconds(0), true},
        {"still on the reader", {0x01}, milliseconds(0), false},
        {"still there 150 ms later", {0x01}, milliseconds(150), false},
        {"another card at once", {0x02}, milliseconds(0), true},
        {"left on the reader, after the delay", {0x02}, milliseconds(320), true},
        {"and not sooner", {0x02}, milliseconds(0), false},
    };
    for (const auto& read : reads) {
        SCOPED_TRACE(read.what);
        std::this_thread::sleep_for(read.before);
        EXPECT_EQ(loop.loop.TakeRead(read.uid), read.reported);
        // The state changes for a read that is held back too, so a card left on the reader also
        // leads to the pause after a read.
        EXPECT_EQ(loop.loop.GetState(), ReaderLoopState::AfterRead);
    }
}

TEST(ReaderLoop, WhateverTheReaderOrACallbackThrowsTakesTheErrorPath)
{
    const struct {
        const char* name;
        std::function<void()> action;
        std::string line;
    } cases[] = {
        {"standard exception", [] { throw std::runtime_error("callback failed"); },
         "ERROR Reader thread error: callback failed"},
        {"anything else", [] { throw 42; }, "ERROR Reader thread error: unknown exception"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        SLoop loop(Delays(0, 10, 10));
        ScriptedReader reader;
        // The first search throws, the second does nothing and the third ends the loop.
        reader.script = {row.action, [] {}};
        loop.Run(reader);
        // Stopped, started again, searching again.
        const std::vector<std::string> expected = {"Start", "Search", "Stop", "Start", "Search", "Search", "Stop"};
        EXPECT_EQ(reader.Names(), expected);
        // Exactly one line: the restart after the exception must not log anything more.
        EXPECT_EQ(loop.lines, std::vector<std::string>{row.line});
    }
    {
        SCOPED_TRACE("the start throws");
        SLoop loop(Delays(0, 10, 10));
        ScriptedReader reader;
        int starts = 0;
        // Throws on the first start alone, so the second one gets through and the loop can reach
        // its searches.
        reader.startAction = [&] {
            if (starts++ == 0) {
                throw std::runtime_error("no port");
            }
        };
        reader.script = {[] {}};
        loop.Run(reader);
        // No search stands between the failed start and the stop: the exception replaces the
        // Search state, set before the start, with Error.
        const std::vector<std::string> expected = {"Start", "Stop", "Start", "Search", "Search", "Stop"};
        EXPECT_EQ(reader.Names(), expected);
    }
}

TEST(ReaderLoop, AStopEndsALongPauseAtOnce)
{
    for (const auto state : {ReaderLoopState::AfterRead, ReaderLoopState::Error}) {
        SCOPED_TRACE(static_cast<int>(state));
        SLoop loop(Delays(0, 10000, 10000));
        ScriptedReader reader;
        // Tells the stopper that the loop has reached the scripted search. A stop sent earlier
        // could end the loop before the state under test was ever set.
        std::atomic<bool> paused{false};
        reader.script = {[&] {
            loop.loop.SetState(state);
            paused = true;
        }};
        std::thread stopper([&] {
            while (!paused) {
                std::this_thread::sleep_for(milliseconds(5));
            }
            std::this_thread::sleep_for(milliseconds(100));  // inside the pause by now
            loop.loop.Stop();
        });
        const auto began = Clock::now();
        // The condition stays true, so nothing but Stop() can end this run. In the Error case the
        // retry delay is 10 s, and returning within 3 s shows that the wait was cut short.
        loop.loop.Run(reader, [] { return true; });
        stopper.join();
        // Well under the 10 s pause; the reader is stopped on the way out.
        EXPECT_LT(Clock::now() - began, std::chrono::seconds(3));
        EXPECT_EQ(reader.Names().back(), "Stop");
    }
}

}  // namespace
