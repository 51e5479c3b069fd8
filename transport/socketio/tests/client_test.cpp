// The client against a real Socket.IO 4 server (the TNA service simulator).

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestProcess.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/sim/TestCertificates.h"
#include "tarnweld/sim/TnaServiceSim.h"
#include "tarnweld/transport/socketio/Client.h"
#include "tarnweld/transport/socketio/Packet.h"

using Tarnweld::Testing::TnaServiceSim;
using namespace Tarnweld::Transport::SocketIO;
using namespace std::chrono_literals;

namespace {

// Polls every 5 ms and returns false once the bound has passed. The condition is tested before the
// clock, so it runs at least once even with a zero bound. A slow condition, such as one that
// queries the simulator, can stretch the wait beyond the bound.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = 5s)
{
    // The steady clock keeps the bound right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Keeps messages of level ERROR and above, so a test can count errors without seeing warnings. The
// mutex lets the client log while the test thread reads.
class RecordingLog : public Tarnweld::Log::ILogClient {
public:
    void Log(const std::string& message, const Tarnweld::Log::LogLevel::ELogLevel& level) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (level >= Tarnweld::Log::LogLevel::ERROR) {
            errors_.push_back(message);
        }
    }
    std::vector<std::string> Errors()
    {
        // Returns a copy made under the lock, so the caller can go through it while logging
        // continues.
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> errors_;
};

// Records every listener call and received event, in order, as text.
class Recorder {
public:
    // Call before Connect, or the first entries may be missed. Entries are plain words, with the
    // namespace added for the two namespace listeners, as in "nsp-open /".
    void Attach(Client& client)
    {
        client.SetOpenListener([this] { Add("open"); });
        // NORMAL is recorded as "closed" and any other reason as "dropped"; the tests use this to
        // tell an intended end from a lost connection.
        client.SetCloseListener(
            [this](ECloseReason reason) { Add(reason == ECloseReason::NORMAL ? "closed" : "dropped"); });
        client.SetFailListener([this](const std::string& reason) {
            // Add takes mutex_ itself and std::mutex is not recursive, so the lock below must come
            // after this call.
            Add("fail");
            std::lock_guard<std::mutex> lock(mutex_);
            failReasons_.push_back(reason);
        });
        client.SetReconnectScheduledListener([this](unsigned attempt, unsigned delayMs) {
            // Same order as in the fail listener: Add must return before mutex_ is locked here.
            Add("scheduled");
            std::lock_guard<std::mutex> lock(mutex_);
            delays_.emplace_back(attempt, delayMs);
        });
        client.SetReconnectAttemptListener([this](unsigned) { Add("attempt"); });
        client.SetNamespaceOpenListener([this](const std::string& nsp) { Add("nsp-open " + nsp); });
        client.SetNamespaceCloseListener([this](const std::string& nsp) { Add("nsp-close " + nsp); });
    }
    void Add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }
    std::vector<std::string> Entries()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    bool Has(const std::string& entry)
    {
        // Searches a snapshot from Entries, so mutex_ is not held during the loop. The match is
        // exact: "nsp-open" alone does not find "nsp-open /".
        for (const auto& e : Entries()) {
            if (e == entry) {
                return true;
            }
        }
        return false;
    }
    std::size_t Count(const std::string& entry)
    {
        std::size_t count = 0;
        for (const auto& e : Entries()) {
            count += e == entry ? 1 : 0;
        }
        return count;
    }
    std::vector<std::pair<unsigned, unsigned>> Delays()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return delays_;
    }
    std::vector<std::string> FailReasons()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return failReasons_;
    }
    void Clear()
    {
        // Lets a test drop the connection phase and then compare later entries by index from 0.
        // The fail reasons are kept.
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
        delays_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
    // Attempt number and delay in milliseconds, in the order they were scheduled.
    std::vector<std::pair<unsigned, unsigned>> delays_;
    std::vector<std::string> failReasons_;
};

// The events of a given name that the simulator recorded, as JSON texts of
// their argument arrays.
std::vector<std::string> SimEvents(TnaServiceSim& sim, const std::string& name)
{
    // Fetches the whole event list on every call, so this can be polled through WaitFor. The local
    // variable keeps the JSON alive while the loop refers into it.
    auto answer = sim.Command(R"({"cmd":"events"})");
    std::vector<std::string> found;
    for (const auto& event : answer["events"].GetArray()) {
        if (event["event"].GetString() == name) {
            found.push_back(TnaServiceSim::Json(event["args"]));
        }
    }
    return found;
}

// Short delays that keep reconnection tests quick. The 100 and 400 limits and the 500 ms and 600
// ms waits in the tests below depend on these numbers, so change them together.
Client::SOptions FastOptions()
{
    Client::SOptions options;
    options.reconnectDelayMs = 100;
    options.reconnectDelayMaxMs = 400;
    return options;
}

// The rows cover the default path with and without a trailing slash, an upper-case scheme, a path
// that needs its slash added, a query that must stay ahead of the fixed parameters, and an IPv6
// host.
TEST(SocketIOClientUrl, WebSocketUrlFromServiceUrl)
{
    struct SRow {
        const char* service;
        const char* webSocket;
    } rows[] = {
        {"http://127.0.0.1:3000", "ws://127.0.0.1:3000/socket.io/?EIO=4&transport=websocket"},
        {"http://127.0.0.1:3000/", "ws://127.0.0.1:3000/socket.io/?EIO=4&transport=websocket"},
        {"https://tna.example:8443/socket.io/", "wss://tna.example:8443/socket.io/?EIO=4&transport=websocket"},
        {"HTTPS://tna.example/api/sio", "wss://tna.example/api/sio/?EIO=4&transport=websocket"},
        {"wss://tna.example/socket.io/?gw=7", "wss://tna.example/socket.io/?gw=7&EIO=4&transport=websocket"},
        {"ws://[::1]:80", "ws://[::1]:80/socket.io/?EIO=4&transport=websocket"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.service);
        EXPECT_EQ(Client::WebSocketUrl(row.service), row.webSocket);
    }
    for (const char* bad : {"", "tna.example:80", "ftp://tna.example", "http://", "http://user@host/", "http://:80"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Client::WebSocketUrl(bad), Tarnweld::Exception);
    }
}

TEST(SocketIOClient, ConnectsWithAuthEmitsReceivesAndAcknowledges)
{
    TnaServiceSim sim;
    // Sent by the server before it acknowledges the namespace: must arrive.
    sim.Command(R"({"cmd":"early","packets":["2[\"update.tags\",{\"early\":true}]"]})");

    // Everything the client's handlers touch outlives the client.
    Recorder recorder;
    std::mutex mutex;
    std::vector<std::string> received;
    Client client(FastOptions());
    auto log = std::make_shared<RecordingLog>();
    client.SetLogClient(log);
    recorder.Attach(client);
    auto record = [&](const Event& event) {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(event.GetName() + " " + ToJson(event.GetArguments()));
        if (event.NeedsAck()) {
            event.Ack({"\"done\"", "{\"n\":2}"});
        }
    };
    client.On("update.tags", record);
    client.On("notice", record);
    auto receivedCopy = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    };

    // Emitted before the connection exists: waits for the namespace.
    client.Emit("hello", {"1", "\"two\"", "{\"three\":[3]}"});
    client.Connect(sim.BaseUrl(), R"({"token":"dG9rZW4="})");
    ASSERT_TRUE(WaitFor([&] { return client.Connected(); }));
    EXPECT_TRUE(client.Opened());
    EXPECT_EQ(recorder.Entries(), (std::vector<std::string>{"open", "nsp-open /"}));

    ASSERT_TRUE(WaitFor([&] { return !receivedCopy().empty(); }));
    EXPECT_EQ(receivedCopy()[0], "update.tags [{\"early\":true}]");
    EXPECT_EQ(SimEvents(sim, "connect"), (std::vector<std::string>{"[{\"token\":\"dG9rZW4=\"}]"}));
    ASSERT_TRUE(WaitFor([&] { return !SimEvents(sim, "hello").empty(); }));
    EXPECT_EQ(SimEvents(sim, "hello")[0], "[1,\"two\",{\"three\":[3]}]");

    // An emit acknowledged by the server (the simulator echoes the arguments).
    std::promise<std::string> acked;
    client.Emit("echo", {"\"a\\\"b\"", "[true,null]"},
                [&](const rapidjson::Value& arguments) { acked.set_value(ToJson(arguments)); });
    auto ackFuture = acked.get_future();
    ASSERT_EQ(ackFuture.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ackFuture.get(), "[\"a\\\"b\",[true,null]]");

    // The server asks the client to acknowledge an event.
    sim.Command(R"({"cmd":"emit","event":"notice","args":["x"],"ack":true})");
    ASSERT_TRUE(WaitFor([&] { return !SimEvents(sim, "ack").empty(); }));
    EXPECT_EQ(SimEvents(sim, "ack")[0], "[\"done\",{\"n\":2}]");
    EXPECT_EQ(receivedCopy().back(), "notice [\"x\"]");

    EXPECT_THROW(client.Emit("bad", {"{not json"}), Tarnweld::Exception);
    EXPECT_TRUE(log->Errors().empty());

    client.Close();
    ASSERT_TRUE(WaitFor([&] { return recorder.Has("closed"); }));
    ASSERT_TRUE(WaitFor([&] { return !SimEvents(sim, "disconnect").empty(); }));
    EXPECT_EQ(SimEvents(sim, "disconnect")[0], "[\"client namespace disconnect\"]");
    EXPECT_FALSE(client.Connected());
}

TEST(SocketIOClient, BadPacketsAreLoggedAndDroppedWhileTheConnectionGoesOn)
{
    TnaServiceSim sim;
    Client client(FastOptions());
    auto log = std::make_shared<RecordingLog>();
    client.SetLogClient(log);
    // Atomic because the handler increments it while the test thread polls it.
    std::atomic<int> good{0};
    client.On("good", [&](const Event&) { ++good; });
    client.Connect(sim.BaseUrl());
    ASSERT_TRUE(WaitFor([&] { return client.Connected(); }));

    // The first four are malformed: no payload, a payload that is not an array, JSON cut short,
    // and an unknown type. They make up the four errors expected at the end. The last two only
    // warn, which RecordingLog does not keep.
    const char* bad[] = {"2", "2{}", "2[\"a\"", "9[\"a\"]", "3[]", "51-[\"good\",{\"_placeholder\":true,\"num\":0}]"};
    for (const char* packet : bad) {
        SCOPED_TRACE(packet);
        const int before = good;
        // Built with RapidJSON so that the quotes inside the packet are escaped in the command.
        rapidjson::Document command(rapidjson::kObjectType);
        auto& allocator = command.GetAllocator();
        command.AddMember("cmd", "raw", allocator);
        // The packet text is copied with the allocator, while the literal member names are only
        // referenced.
        command.AddMember("packet", rapidjson::Value(packet, allocator), allocator);
        sim.Command(TnaServiceSim::Json(command));
        // A valid event follows each bad packet as a marker: its arrival shows that the client
        // still reads and dispatches after the bad one.
        sim.Command(R"({"cmd":"emit","event":"good","args":[]})");
        ASSERT_TRUE(WaitFor([&] { return good == before + 1; }));
        EXPECT_TRUE(client.Connected());
    }
    // Each bad packet left a line; the acknowledgement nobody asked for and
    // the binary event only warn.
    EXPECT_EQ(log->Errors().size(), 4u);
}

TEST(SocketIOClient, ReconnectsToARestartedServerWithGrowingDelays)
{
    auto sim = std::make_unique<TnaServiceSim>();
    const int port = sim->Port();
    Recorder recorder;
    Client client(FastOptions());
    client.SetLogClient(std::make_shared<RecordingLog>());
    recorder.Attach(client);
    client.Connect(sim->BaseUrl());
    ASSERT_TRUE(WaitFor([&] { return client.Connected(); }));
    recorder.Clear();

    sim->Kill();
    ASSERT_TRUE(WaitFor([&] { return recorder.Count("attempt") >= 3; }));
    TnaServiceSim::SOptions samePort;
    samePort.port = port;
    sim = std::make_unique<TnaServiceSim>(samePort);
    ASSERT_TRUE(WaitFor([&] { return client.Connected(); }));

    // nsp-close, dropped, then (scheduled, attempt, fail)... until one
    // attempt opens the session and joins the namespace.
    const auto entries = recorder.Entries();
    std::string trace;
    for (const auto& entry : entries) {
        trace += entry + "; ";
    }
    SCOPED_TRACE(trace);
    ASSERT_GE(entries.size(), 6u);
    EXPECT_EQ(entries[0], "nsp-close /");
    EXPECT_EQ(entries[1], "dropped");
    std::size_t at = 2;
    while (at + 3 <= entries.size() && entries[at + 2] == "fail") {
        EXPECT_EQ(entries[at], "scheduled");
        EXPECT_EQ(entries[at + 1], "attempt");
        at += 3;
    }
    EXPECT_EQ(std::vector<std::string>(entries.begin() + static_cast<long>(at), entries.end()),
              (std::vector<std::string>{"scheduled", "attempt", "open", "nsp-open /"}));
    const auto delays = recorder.Delays();
    for (std::size_t i = 0; i < delays.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(delays[i].first, i + 1);
        EXPECT_GE(delays[i].second, 100u);
        EXPECT_LE(delays[i].second, 400u);
    }
    // The third attempt waits at least the doubled-twice minimum.
    ASSERT_GE(delays.size(), 3u);
    EXPECT_GE(delays[2].second, 400u);

    // Closing stops the reconnection for good.
    client.Close();
    ASSERT_TRUE(WaitFor([&] { return recorder.Has("closed"); }));
    sim->Kill();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(recorder.Count("dropped"), 1u);
    EXPECT_EQ(recorder.Count("scheduled"), delays.size());
}

TEST(SocketIOClient, NoticesASilentServerWithinPingIntervalPlusTimeout)
{
    TnaServiceSim::SOptions fastPings;
    fastPings.pingIntervalMs = 200;
    fastPings.pingTimeoutMs = 300;
    TnaServiceSim sim(fastPings);
    Recorder recorder;
    Client client(FastOptions());
    client.SetLogClient(std::make_shared<RecordingLog>());
    client.SetReconnectAttempts(0);
    recorder.Attach(client);
    client.Connect(sim.BaseUrl());
    ASSERT_TRUE(WaitFor([&] { return client.Connected(); }));
    // Pings keep the connection alive over several intervals.
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(client.Connected());

    ::kill(sim.Pid(), SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    const bool dropped = WaitFor([&] { return recorder.Has("dropped"); }, 3s);
    const auto noticed = std::chrono::steady_clock::now() - stopped;
    ::kill(sim.Pid(), SIGCONT);
    ASSERT_TRUE(dropped);
    EXPECT_LE(noticed, 500ms + 400ms);
    EXPECT_FALSE(recorder.Has("scheduled"));  // reconnection was off
}

// Creates the certificates once for the suite and shares them through static members, so the tests
// must treat them as read-only.
class SocketIOClientTls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The directory must exist before the certificates are written into it, and must stay
        // until the last test has used their paths.
        directory_ = std::make_unique<Tarnweld::Testing::TemporaryDirectory>();
        certificates_ = Tarnweld::Testing::MakeTestCertificates(directory_->Path());
    }
    static void TearDownTestSuite() { directory_.reset(); }

    static std::unique_ptr<Tarnweld::Testing::TemporaryDirectory> directory_;
    static Tarnweld::Testing::STestCertificates certificates_;
};

std::unique_ptr<Tarnweld::Testing::TemporaryDirectory> SocketIOClientTls::directory_;
Tarnweld::Testing::STestCertificates SocketIOClientTls::certificates_;

TEST_F(SocketIOClientTls, VerifiesTheServerAgainstTheCaDirectory)
{
    TnaServiceSim::SOptions tls;
    tls.tlsCert = certificates_.serverCert;
    tls.tlsKey = certificates_.serverKey;
    TnaServiceSim sim(tls);
    const std::string localhost = "https://localhost:" + std::to_string(sim.Port());
    const std::string byAddress = "https://127.0.0.1:" + std::to_string(sim.Port());

    struct SRow {
        const char* name;
        std::string caPath;
        std::string url;
        const char* reason;  // nullptr: the connection succeeds
    } rows[] = {
        {"right CA and host", certificates_.caDirectory, localhost, nullptr},
        {"wss scheme", certificates_.caDirectory, "wss://localhost:" + std::to_string(sim.Port()), nullptr},
        {"other CA", certificates_.otherCaDirectory, localhost, "certificate verification failed"},
        {"host not in the certificate", certificates_.caDirectory, byAddress, "does not match host '127.0.0.1'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Client::SOptions options = FastOptions();
        options.caPath = row.caPath;
        options.reconnectAttempts = 0;
        Recorder recorder;
        Client client(options);
        client.SetLogClient(std::make_shared<RecordingLog>());
        recorder.Attach(client);
        client.Connect(row.url);
        if (row.reason == nullptr) {
            ASSERT_TRUE(WaitFor([&] { return client.Connected(); }));
        } else {
            ASSERT_TRUE(WaitFor([&] { return recorder.Has("fail"); }));
            EXPECT_FALSE(client.Opened());
            ASSERT_EQ(recorder.FailReasons().size(), 1u);
            EXPECT_NE(recorder.FailReasons()[0].find(row.reason), std::string::npos) << recorder.FailReasons()[0];
            EXPECT_FALSE(recorder.Has("open"));
        }
    }
}

// The namespace listener destroys the client that is calling it. The test needs the destructor to
// work from inside a callback and still take leave of the server.
TEST(SocketIOClient, MayBeDestroyedFromItsOwnHandler)
{
    TnaServiceSim sim;
    auto client = std::make_unique<Client>(FastOptions());
    client->SetLogClient(std::make_shared<RecordingLog>());
    std::atomic<bool> destroyed{false};
    client->SetNamespaceOpenListener([&](const std::string&) {
        client.reset();
        destroyed = true;
    });
    client->Connect(sim.BaseUrl());
    ASSERT_TRUE(WaitFor([&] { return destroyed.load(); }));
    // Exactly one disconnect, with the same reason as after Close, shows that the destructor
    // leaves the namespace properly.
    ASSERT_TRUE(WaitFor([&] { return SimEvents(sim, "disconnect").size() == 1; }));
    EXPECT_EQ(SimEvents(sim, "disconnect")[0], "[\"client namespace disconnect\"]");
}

TEST(SocketIOClient, AServerThatLeavesTheNamespaceEndsTheSessionWithoutReconnecting)
{
    TnaServiceSim sim;
    Recorder recorder;
    Client client(FastOptions());
    client.SetLogClient(std::make_shared<RecordingLog>());
    recorder.Attach(client);
    client.Connect(sim.BaseUrl());
    ASSERT_TRUE(WaitFor([&] { return client.Connected(); }));
    recorder.Clear();

    sim.Command(R"({"cmd":"disconnect-sockets"})");
    ASSERT_TRUE(WaitFor([&] { return recorder.Has("closed"); }));
    std::this_thread::sleep_for(500ms);  // longer than the longest reconnection delay
    EXPECT_EQ(recorder.Entries(), (std::vector<std::string>{"nsp-close /", "closed"}));
    EXPECT_FALSE(client.Opened());
}

}  // namespace
