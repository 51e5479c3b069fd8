#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "tarnweld/core/LogClient.h"
#include "tarnweld/core/LogClientProxy.h"
#include "tarnweld/core/LogEntry.h"

using Tarnweld::Log::LogClient;
using Tarnweld::Log::LogClientProxy;
using Tarnweld::Log::LogEntry;
using Tarnweld::Log::LogLevel;
using TarnweldTest::BoundSubscriber;
using TarnweldTest::DecodeEntries;

namespace {

// NextEntry drops an entry with this text anywhere in its message, so a test message must not
// contain it.
constexpr const char* kProbe = "probe";

// Plays the hub's log input channel: a bound subscriber that clients connect to.
class LogInput {
public:
    explicit LogInput(const std::string& address = "ipc://" + TarnweldTest::UniqueIpcName("log-input"))
        : address_(address), subscriber_(address)
    {
    }

    const std::string& Address() const { return address_; }

    // A subscription needs a moment to reach a freshly connected publisher;
    // log probes until one arrives, then drop the probes still on their way.
    void WaitUntilConnected(Tarnweld::Log::ILogClient& client)
    {
        for (int attempt = 0; attempt < 200; ++attempt) {
            client.Log(kProbe, LogLevel::TRACE);
            const std::string frame = subscriber_.Receive(20);
            // An empty frame means nothing arrived in this round, so another probe is sent. The
            // first frame ends the wait, and later probes stay in the subscriber for NextEntry to
            // filter out.
            if (!frame.empty()) {
                return;
            }
        }
        // FAIL returns from this function only, which is why it returns void; the calling test
        // records the failure and runs on.
        FAIL() << "client never reached " << address_;
    }

    // The next entry that is not a probe or a connection message.
    bool NextEntry(LogEntry& entry, int timeoutMs = 5000)
    {
        // The steady clock keeps the limit independent of wall-clock changes. It is checked
        // between rounds, so a call can overrun by one receive wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            // One frame may decode to several entries. They are queued and handed out in arrival
            // order before the next frame is read.
            if (queued_.empty()) {
                const std::string frame = subscriber_.Receive(50);
                for (const LogEntry& received : DecodeEntries(frame)) {
                    queued_.push_back(received);
                }
            }
            while (!queued_.empty()) {
                // The caller's entry is overwritten by filtered entries too, so its content means
                // nothing when the result is false.
                entry = queued_.front();
                queued_.erase(queued_.begin());
                if (entry.GetMessage().find(kProbe) == std::string::npos &&
                    entry.GetMessage().find("log client initialized") == std::string::npos &&
                    entry.GetMessage().find("successfully connected to log server") == std::string::npos) {
                    return true;
                }
            }
        }
        return false;
    }

    BoundSubscriber& Subscriber() { return subscriber_; }

private:
    // Must stay declared before subscriber_, which is constructed from it; members are initialised
    // in declaration order.
    std::string address_;
    BoundSubscriber subscriber_;
    // Entries left here after a call are the first ones the next NextEntry call looks at.
    std::vector<LogEntry> queued_;
};

// Whole seconds, the unit of entry timestamps, so a timestamp taken between two calls lies in
// their inclusive range.
std::int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TEST(LogClient, PublishesEachEntryUnderItsName)
{
    LogInput input;
    LogClient client("app-tna", input.Address());
    input.WaitUntilConnected(client);

    const auto before = Now();
    client.Log("first", LogLevel::INFO);
    client.Log("second", LogLevel::FATAL);
    const auto after = Now();

    LogEntry entry;
    ASSERT_TRUE(input.NextEntry(entry));
    EXPECT_EQ(entry.GetClient(), "app-tna");
    EXPECT_EQ(entry.GetMessage(), "first");
    EXPECT_EQ(entry.GetLogLevel(), LogLevel::INFO);
    EXPECT_GE(entry.GetTimestamp(), before);
    EXPECT_LE(entry.GetTimestamp(), after);
    ASSERT_TRUE(input.NextEntry(entry));
    EXPECT_EQ(entry.GetMessage(), "second");
    EXPECT_EQ(entry.GetLogLevel(), LogLevel::FATAL);
}

TEST(LogClient, StoppedClientDropsEntriesAndCanStartAgain)
{
    LogInput input;
    LogClient client("client", input.Address());
    input.WaitUntilConnected(client);

    client.StopLogClient();
    EXPECT_FALSE(client.IsConnected());
    // If this entry were sent or kept for later, NextEntry below would return it ahead of "after
    // restart" and the test would fail.
    EXPECT_NO_THROW(client.Log("dropped", LogLevel::ERROR));
    client.StopLogClient();  // twice is harmless

    client.StartLogClient();
    EXPECT_TRUE(client.IsConnected());
    // IsConnected says nothing about the subscription having reached the restarted client, so the
    // test has to probe again before it logs.
    input.WaitUntilConnected(client);
    client.Log("after restart", LogLevel::INFO);
    LogEntry entry;
    ASSERT_TRUE(input.NextEntry(entry));
    EXPECT_EQ(entry.GetMessage(), "after restart");
}

TEST(LogClient, ConsoleOutputIsTheLinePattern)
{
    LogInput input;
    LogClient client("console", input.Address());
    TarnweldTest::StdoutCapture capture;
    // Console output is off until it is asked for, so this call must leave no text.
    client.Log("not printed", LogLevel::INFO);
    client.LogToConsole(true);
    const auto before = Now();
    client.Log("printed", LogLevel::WARN);
    const auto after = Now();
    client.LogToConsole(false);
    client.Log("not printed either", LogLevel::INFO);
    capture.Restore();

    const std::string text = capture.Text();
    bool matched = false;
    // The clock may tick during the call: with before 100 and after 101, both seconds are tried.
    // The whole captured text is compared, so a line from either unprinted call would also fail.
    for (auto second = before; second <= after; ++second) {
        matched = matched || text == "[ WARN ]\t" + std::to_string(second) + "\tconsole:\tprinted\n";
    }
    EXPECT_TRUE(matched) << text;
}

// Proxies that share one client from several threads: every entry arrives
// whole, and each thread's entries keep their order.
TEST(LogClient, SharedClientIsSafeAcrossThreads)
{
    LogInput input;
    auto client = std::make_shared<LogClient>("owner", input.Address());
    input.WaitUntilConnected(*client);

    constexpr int kThreads = 4;
    constexpr int kEntries = 100;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        // Both captures are copies: the loop variable changes while the thread runs, and the
        // shared pointer keeps the client alive for it. Each thread has its own proxy, so only the
        // client is shared.
        threads.emplace_back([client, thread] {
            LogClientProxy proxy("worker" + std::to_string(thread));
            proxy.InitializeLogClient(client);
            for (int index = 0; index < kEntries; ++index) {
                proxy.Log(std::to_string(index), LogLevel::DEBUG);
            }
        });
    }
    std::map<std::string, int> nextIndex;
    LogEntry entry;
    for (int received = 0; received < kThreads * kEntries; ++received) {
        ASSERT_TRUE(input.NextEntry(entry)) << "after " << received << " entries";
        EXPECT_EQ(entry.GetClient(), "owner");
        const std::string& text = entry.GetMessage();
        const std::size_t colon = text.find(": ");
        ASSERT_NE(colon, std::string::npos) << text;
        const std::string worker = text.substr(0, colon);
        // Threads may interleave, so order is checked per worker. A new worker starts at 0 in the
        // map. For "worker2: 17" the colon is at 7, the key is "worker2", and 17 must equal the
        // stored count, which then becomes 18.
        EXPECT_EQ(text.substr(colon + 2), std::to_string(nextIndex[worker]++)) << text;
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // A garbled worker name would have added a key of its own.
    EXPECT_EQ(nextIndex.size(), static_cast<std::size_t>(kThreads));
}

// Proxies connect their own client to the hub's fixed log input address, so
// the hub's side of it is played in a network namespace of our own.
TEST(LogClientProxy, PrivateAndSharedClients)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    LogInput input(LogClient::LogInputAddress());

    LogClientProxy module("app-tna");
    input.WaitUntilConnected(module);
    LogClientProxy loader("Loader");
    loader.InitializeLogClient(module.GetLogClient());
    EXPECT_EQ(loader.GetLogClient(), module.GetLogClient());

    const struct {
        LogClientProxy* proxy;
        const char* message;
        const char* client;
        const char* text;
    } cases[] = {
        {&module, "x", "app-tna", "x"},
        {&loader, "x", "app-tna", "Loader: x"},
        {&loader, "", "app-tna", "Loader: "},
    };
    for (const auto& c : cases) {
        c.proxy->Log(c.message, LogLevel::ERROR);
        LogEntry entry;
        ASSERT_TRUE(input.NextEntry(entry));
        EXPECT_EQ(entry.GetClient(), c.client);
        EXPECT_EQ(entry.GetMessage(), c.text);
        EXPECT_EQ(entry.GetLogLevel(), LogLevel::ERROR);
    }

    // Back to a connection of its own: unprefixed, under its own name.
    loader.InitializeLogClient();
    EXPECT_NE(loader.GetLogClient(), module.GetLogClient());
    input.WaitUntilConnected(loader);
    loader.Log("own", LogLevel::INFO);
    LogEntry entry;
    ASSERT_TRUE(input.NextEntry(entry));
    EXPECT_EQ(entry.GetClient(), "Loader");
    EXPECT_EQ(entry.GetMessage(), "own");
}
