// Clients inside the process of the hub's own log server hand their entries
// to it directly. These tests use the system's fixed addresses, so each runs
// in a network namespace of its own; nothing binds the hub's log input there
// unless a test does, so an entry that reaches the server did not take the
// socket.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "LogTestSupport.h"
#include "tarnweld/core/LogClient.h"
#include "tarnweld/core/LogClientProxy.h"
#include "tarnweld/core/LogEntry.h"
#include "tarnweld/core/LogServer.h"
#include "tarnweld/ipc/Path.h"
#include "tarnweld/ipc/Sockets.h"

using Tarnweld::Log::LogClient;
using Tarnweld::Log::LogClientProxy;
using Tarnweld::Log::LogEntry;
using Tarnweld::Log::LogLevel;
using Tarnweld::Log::LogServer;
using namespace Tarnweld::Socket::ZMQ;
using TarnweldTest::DecodeEntries;

namespace {

constexpr const char* kProbe = "probe";

// A consumer of the hub's log publish channel, connected once one of the
// server's own probes has come through.
class PublishedLog {
public:
    explicit PublishedLog(LogServer& server) : consumer_(PathFromString(LogServer::PublishAddress(), false))
    {
        consumer_.SetTimeout(150);
        for (int attempt = 0; attempt < 50; ++attempt) {
            server.Log(kProbe, LogLevel::TRACE);
            if (!consumer_.Receive().empty()) {
                return;
            }
        }
        ADD_FAILURE() << "log server never published";
    }

    // The entries of the given client, once count of them have arrived.
    std::vector<LogEntry> Of(const std::string& client, std::size_t count)
    {
        consumer_.SetTimeout(100);
        for (int attempt = 0; attempt < 50 && Count(client) < count; ++attempt) {
            for (const LogEntry& entry : DecodeEntries(consumer_.Receive())) {
                received_.push_back(entry);
            }
        }
        std::vector<LogEntry> entries;
        for (const LogEntry& entry : received_) {
            if (entry.GetClient() == client) {
                entries.push_back(entry);
            }
        }
        return entries;
    }

private:
    std::size_t Count(const std::string& client) const
    {
        std::size_t count = 0;
        for (const LogEntry& entry : received_) {
            count += entry.GetClient() == client ? 1 : 0;
        }
        return count;
    }

    Subscribe consumer_;
    std::vector<LogEntry> received_;
};

// The printed lines of one client, without their timestamps:
// "[ LEVEL ]\t<client>:\t<message>".
std::vector<std::string> PrintedLinesOf(const std::string& text, const std::string& client)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        const std::size_t firstTab = line.find('\t');
        const std::size_t secondTab = line.find('\t', firstTab + 1);
        if (firstTab == std::string::npos || secondTab == std::string::npos) {
            continue;
        }
        if (line.compare(secondTab + 1, client.size() + 2, client + ":\t") == 0) {
            lines.push_back(line.substr(0, firstTab + 1) + line.substr(secondTab + 1));
        }
    }
    return lines;
}

// The hub's server again: the previous one's publish name is freed by the
// messaging library's I/O thread shortly after its socket is closed.
std::unique_ptr<LogServer> StartHubServer()
{
    for (int attempt = 0;; ++attempt) {
        try {
            return std::make_unique<LogServer>();
        } catch (const zmq::error_t&) {
            if (attempt == 100) {
                throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

}  // namespace

// Entries logged right after a client is created, its own start-up lines
// included, are printed and published under its name and in its order,
// although nobody serves the log input socket.
TEST(LogInProcess, ClientsReachTheHubServerFromTheirFirstEntry)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    TarnweldTest::StdoutCapture capture;
    LogServer server;
    PublishedLog published(server);

    auto first = std::make_shared<LogClient>("first");
    first->Log("one", LogLevel::INFO);
    LogClientProxy second("second");
    second.Log("two", LogLevel::WARN);
    LogClientProxy owned("Owned");
    owned.InitializeLogClient(first);
    owned.Log("three", LogLevel::DEBUG);
    first->Log("four", LogLevel::ERROR);
    // A stopped client drops its entries, as it does without a server.
    first->StopLogClient();
    first->Log("dropped", LogLevel::FATAL);
    second.Log("last", LogLevel::INFO);

    const std::map<std::string, std::vector<std::string>> expected = {
        {"first",
         {"[ DEBUG ]\tfirst:\tsuccessfully connected to log server", "[ DEBUG ]\tfirst:\tlog client initialized",
          "[ INFO ]\tfirst:\tone", "[ DEBUG ]\tfirst:\tOwned: three", "[ ERROR ]\tfirst:\tfour"}},
        {"second",
         {"[ DEBUG ]\tsecond:\tsuccessfully connected to log server", "[ DEBUG ]\tsecond:\tlog client initialized",
          "[ WARN ]\tsecond:\ttwo", "[ INFO ]\tsecond:\tlast"}},
    };
    for (const auto& client : expected) {
        SCOPED_TRACE(client.first);
        std::vector<std::string> published_lines;
        for (const LogEntry& entry : published.Of(client.first, client.second.size())) {
            published_lines.push_back("[ " + LogLevel::AsString(entry.GetLogLevel()) + " ]\t" + entry.GetClient() +
                                      ":\t" + entry.GetMessage());
        }
        EXPECT_EQ(published_lines, client.second);
        std::vector<std::string> printed;
        ASSERT_TRUE(TarnweldTest::WaitFor([&] {
            printed = PrintedLinesOf(capture.Text(), client.first);
            return printed.size() >= client.second.size();
        }));
        EXPECT_EQ(printed, client.second);
    }
}

// Only the hub's own server takes entries in: with a server on other
// addresses the client sends on its socket; it does so again once the hub's
// server is gone.
TEST(LogInProcess, OtherwiseClientsSendOnTheirSockets)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    TarnweldTest::BoundSubscriber input(LogClient::LogInputAddress());
    TarnweldTest::LockedTextBuffer text;
    std::ostream output(&text);
    const std::string otherInput = TarnweldTest::UniqueInprocName("log-input");
    Publish otherInputEnd(PathInproc(otherInput, true));
    LogServer other("inproc://" + otherInput, "ipc://" + TarnweldTest::UniqueIpcName("log-publish"), output);
    LogClient client("client");

    // On the socket until the subscription has reached the client.
    const auto sentOnSocket = [&](const std::string& message) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            client.Log(message, LogLevel::INFO);
            for (const LogEntry& entry : DecodeEntries(input.Receive(20))) {
                if (entry.GetMessage() == message && entry.GetClient() == "client") {
                    return true;
                }
            }
        }
        return false;
    };
    EXPECT_TRUE(sentOnSocket("beside another server"));

    {
        TarnweldTest::StdoutCapture capture;
        LogServer hub;
        client.Log("in process", LogLevel::INFO);
        EXPECT_TRUE(TarnweldTest::WaitFor([&] { return !PrintedLinesOf(capture.Text(), "client").empty(); }));
        EXPECT_EQ(PrintedLinesOf(capture.Text(), "client"), std::vector<std::string>{"[ INFO ]\tclient:\tin process"});
        // Nothing of it on the socket, whatever of the first phase was still on its way.
        for (std::string frame = input.Receive(200); !frame.empty(); frame = input.Receive(200)) {
            for (const LogEntry& entry : DecodeEntries(frame)) {
                EXPECT_NE(entry.GetMessage(), "in process");
            }
        }
    }
    EXPECT_TRUE(sentOnSocket("after the hub's server"));
    EXPECT_EQ(PrintedLinesOf(text.Text(), "client"), std::vector<std::string>{});
}

// Clients keep logging from several threads while the hub's server comes and
// goes: no entry reaches a server that is gone (the sanitizer run catches
// that), none throws, and each client's printed entries keep their order.
TEST(LogInProcess, ClientsLogWhileTheServerComesAndGoes)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    TarnweldTest::StdoutCapture capture;
    constexpr int kThreads = 4;
    std::atomic<bool> running{true};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&running, &failures, thread] {
            LogClient client("racer" + std::to_string(thread));
            for (int index = 0; running; ++index) {
                try {
                    client.Log(std::to_string(index), LogLevel::DEBUG);
                } catch (...) {
                    ++failures;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    for (int round = 0; round < 3; ++round) {
        auto server = StartHubServer();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        server.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    running = false;
    for (std::thread& thread : threads) {
        thread.join();
    }
    capture.Restore();
    EXPECT_EQ(failures, 0);

    const std::string text = capture.Text();
    for (int thread = 0; thread < kThreads; ++thread) {
        const std::string client = "racer" + std::to_string(thread);
        const std::vector<std::string> lines = PrintedLinesOf(text, client);
        EXPECT_FALSE(lines.empty()) << client;
        long previous = -1;
        for (const std::string& line : lines) {
            const std::string number = line.substr(line.rfind('\t') + 1);
            if (number.find_first_not_of("0123456789") != std::string::npos) {
                continue;  // the client's start-up lines
            }
            const long index = std::stol(number);
            EXPECT_GT(index, previous) << client;
            previous = index;
        }
    }
}
