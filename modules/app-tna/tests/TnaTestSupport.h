/*
 * Gives tests a log client that remembers its entries and a polling wait for results that come
 * from other threads. One mutex guards the entries, which are handed out as copies, so a test can
 * look at them while logging goes on.
 */
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarnweld/core/LogClient.h"

namespace TnaTest {

// Keeps what the code under test logs.
class RecordingLog : public Tarnweld::Log::ILogClient {
public:
    using TEntry = std::pair<Tarnweld::Log::LogLevel::ELogLevel, std::string>;

    void Log(const std::string& message, const Tarnweld::Log::LogLevel::ELogLevel& level) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.emplace_back(level, message);
    }
    std::vector<TEntry> Entries()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    std::vector<std::string> Errors()
    {
        std::vector<std::string> errors;
        // Entries() does the locking; holding the non-recursive mutex here as well would lock it
        // twice.
        for (const auto& entry : Entries()) {
            if (entry.first == Tarnweld::Log::LogLevel::ERROR) {
                errors.push_back(entry.second);
            }
        }
        return errors;
    }

private:
    std::mutex mutex_;
    std::vector<TEntry> entries_;
};

// The condition is tested before the clock, so one that already holds succeeds even with a bound
// of zero.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace TnaTest
