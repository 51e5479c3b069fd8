/*
 * Lets the tests watch a client from outside: fakes record log lines and handler calls as text,
 * and free functions read back what the simulator received. A test triggers an action, polls with
 * WaitFor until the recorded effect shows up, then compares whole lists of strings. The recorders
 * lock on each access and hand out copies, so client threads can go on appending while a test
 * inspects a snapshot.
 */
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "tarnweld/core/LogClient.h"
#include "tarnweld/sim/TnaServiceSim.h"

namespace ProtocolTest {

// Keeps every line the code under test logs.
class RecordingLog : public Tarnweld::Log::ILogClient {
public:
    void Log(const std::string& message, const Tarnweld::Log::LogLevel::ELogLevel& level) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all_.push_back(message);
        // An ERROR line goes into both lists, so All() still shows it in its place among the other
        // levels.
        if (level == Tarnweld::Log::LogLevel::ERROR) {
            errors_.push_back(message);
        }
    }
    std::vector<std::string> Errors()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    std::vector<std::string> All()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return all_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> errors_;
    std::vector<std::string> all_;
};

// Calls of the handler interfaces, in order, as text.
class Calls {
public:
    void Add(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    std::vector<std::string> Get()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::size_t Count(const std::string& call)
    {
        std::size_t count = 0;
        // Get() takes the mutex and returns a copy. Locking here as well would deadlock, because
        // std::mutex is not recursive.
        for (const auto& c : Get()) {
            count += c == call ? 1 : 0;
        }
        return count;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Polls about every 5 ms on the calling thread. The condition is tested before the deadline, so it
// runs at least once even with a bound of zero.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds bound = std::chrono::milliseconds(5000))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What the simulator recorded: REST requests, or Socket.IO events by name
// (their argument arrays as JSON text).
struct SRecordedRequest {
    std::string method;
    std::string url;
    std::string body;
    std::string tokenHeader;
    std::string contentType;
    std::size_t headerCount = 0;
    bool hasLowerCaseContentType = false;
};

inline std::vector<SRecordedRequest> Requests(Tarnweld::Testing::TnaServiceSim& sim)
{
    auto answer = sim.Command(R"({"cmd":"requests"})");
    std::vector<SRecordedRequest> requests;
    // The loop variables refer into answer, which therefore has to stay alive until the strings
    // are copied out.
    for (const auto& request : answer["requests"].GetArray()) {
        SRecordedRequest recorded;
        recorded.method = request["method"].GetString();
        recorded.url = request["url"].GetString();
        recorded.body = request["body"].GetString();
        const auto& headers = request["headers"];
        // RapidJSON asserts when operator[] misses a member, so optional headers are looked up
        // first and stay empty when absent.
        if (headers.HasMember("x-tna-gwp-btframe")) {
            recorded.tokenHeader = headers["x-tna-gwp-btframe"].GetString();
        }
        if (headers.HasMember("Content-Type")) {
            recorded.contentType = headers["Content-Type"].GetString();
        }
        // HasMember compares case-sensitively, which tells this spelling apart from the one read
        // above.
        recorded.hasLowerCaseContentType = headers.HasMember("content-type");
        recorded.headerCount = headers.MemberCount();
        requests.push_back(recorded);
    }
    return requests;
}

// Keeps the recorded order and returns an empty list when no event has that name.
inline std::vector<std::string> Events(Tarnweld::Testing::TnaServiceSim& sim, const std::string& name)
{
    auto answer = sim.Command(R"({"cmd":"events"})");
    std::vector<std::string> found;
    for (const auto& event : answer["events"].GetArray()) {
        if (event["event"].GetString() == name) {
            found.push_back(Tarnweld::Testing::TnaServiceSim::Json(event["args"]));
        }
    }
    return found;
}

}  // namespace ProtocolTest
