/*
 * Checks the life of a DynamicObject worker from outside: a lambda runs as Worker() on the
 * object's own thread while the test thread starts, stops or joins it. The first test uses flags
 * shared by both threads to establish the order of events; the second lets the body throw and
 * reads back what was logged. The overridden Log() keeps entries in a list, so the expectations
 * read that list and no log channel.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/DynamicObject.h"

namespace {

using Tarnweld::DynamicObject::DynamicObject;
using Tarnweld::Log::LogLevel;

// Runs a given body as its worker and keeps what it logs.
class ScriptedObject : public DynamicObject {
public:
    explicit ScriptedObject(std::function<void(ScriptedObject&)> body)
        : DynamicObject("ScriptedObject"), body_(std::move(body))
    {
    }
    // Stopping must happen here and not in the base destructor: body_, the mutex and the list are
    // gone by the time that runs, and the worker still uses them.
    ~ScriptedObject() override { Stop(); }

    void Log(const std::string& message, const LogLevel::ELogLevel& level) override
    {
        std::lock_guard<std::mutex> guard(logMutex_);
        logged_.emplace_back(level, message);
    }

    std::vector<std::pair<LogLevel::ELogLevel, std::string>> Logged()
    {
        std::lock_guard<std::mutex> guard(logMutex_);
        return logged_;
    }

    using DynamicObject::IsThreadAlive;

protected:
    void Worker() override { body_(*this); }

private:
    std::function<void(ScriptedObject&)> body_;
    std::mutex logMutex_;  // guards logged_
    std::vector<std::pair<LogLevel::ELogLevel, std::string>> logged_;
};

TEST(DynamicObject, StartReturnsWhileTheWorkerRunsAndStopWaitsForItsEnd)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool workerEntered = false;
    std::atomic<bool> workerReturned{false};

    // Declared after the locals its body captures, so it is destroyed first: if an assertion
    // returns early, the destructor stops the worker while they still exist.
    ScriptedObject object([&](ScriptedObject& self) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            workerEntered = true;
        }
        changed.notify_all();
        while (self.IsThreadAlive()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Slow to leave: Stop() must still wait for this.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        workerReturned = true;
    });

    object.Start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a worker that entered before this wait began; the ten seconds only
        // bound a failing run.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return workerEntered; }));
    }
    EXPECT_FALSE(workerReturned);
    EXPECT_TRUE(object.IsThreadAlive());

    object.Stop();
    EXPECT_TRUE(workerReturned);
    EXPECT_FALSE(object.IsThreadAlive());
    EXPECT_TRUE(object.Logged().empty());
}

TEST(DynamicObject, WhatAWorkerThrowsIsLoggedFatalAndStaysInItsThread)
{
    struct Case {
        const char* label;
        std::function<void()> raise;
        std::string expected;
    };
    // The last two cases expect the same text: an int has no message, and the "plain" of the
    // std::runtime_error is not logged either.
    const Case cases[] = {
        {"system exception", [] { throw Tarnweld::Exception("Fixture", "worker broke"); },
         "[ EXCEPTION ] Fixture: worker broke"},
        {"messaging error", [] { throw zmq::error_t(EAGAIN); }, zmq::error_t(EAGAIN).what()},
        {"integer", [] { throw 7; }, "Unspecified exception occured."},
        {"standard exception", [] { throw std::runtime_error("plain"); }, "Unspecified exception occured."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        ScriptedObject object([&](ScriptedObject&) { testCase.raise(); });
        object.Start();
        // The body ends by itself, so joining is enough; it must come before Logged(), or the
        // entry might not be there yet.
        object.JoinThread();
        EXPECT_FALSE(object.IsThreadAlive());
        const auto logged = object.Logged();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].first, LogLevel::FATAL);
        EXPECT_EQ(logged[0].second, testCase.expected);
    }
}

}  // namespace
