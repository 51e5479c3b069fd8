// TNAClientSIO through real WebSockets against the TNA service simulator.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "TestProcess.h"
#include "tarnweld/crypto/Crypto.h"
#include "tarnweld/sim/TestCertificates.h"
#include "tarnweld/tna/TNAClientSIO.h"

using namespace Tarnweld::Applications::TNA;
using ProtocolTest::Calls;
using ProtocolTest::Events;
using ProtocolTest::RecordingLog;
using ProtocolTest::WaitFor;
using Tarnweld::Testing::TnaServiceSim;
using namespace std::chrono_literals;

namespace {

// Keeps two records: calls for what the service says, and listeners for changes of the connection.
// Keeping them apart lets a test compare one exactly while the other goes on changing.
class RecordingSio : public TNAClientSIO {
public:
    // The log is shared with the client, so the test can still read what the client wrote to it.
    RecordingSio() : log(std::make_shared<RecordingLog>()) { SetSIOLogClient(log); }
    // Shuts the client down while the overrides and the recorders still exist. Left to the base
    // destructor, a late callback would reach members already destroyed.
    ~RecordingSio() override { ShutdownClient(); }

    void OnConnectionEstablished() override { Add("OnConnectionEstablished"); }
    void OnConnectionClosed() override { Add("OnConnectionClosed"); }
    void OnConnectionDropped() override { Add("OnConnectionDropped"); }
    void OnConnected() override { Add("OnConnected"); }
    void OnDisconnected() override { Add("OnDisconnected"); }
    void OnReconnectScheduled() override { Add("OnReconnectScheduled"); }
    void OnReconnectAttempt() override { Add("OnReconnectAttempt"); }
    void OnFail() override { Add("OnFail"); }

    void ErrorCallback(const std::string& message) override { calls.Add("ErrorCallback " + message); }
    void AuthorizedCallback() override { calls.Add("AuthorizedCallback"); }
    void ExceptionCallback(ExceptionCode code, const std::string& message, const std::string& uuid) override
    {
        // A code of 2 with message "busy" and id "u-2" becomes "ExceptionCallback 2 busy u-2".
        // Empty texts leave their separating spaces behind, which the expected strings have to
        // include.
        calls.Add("ExceptionCallback " + std::to_string(code) + " " + message + " " + uuid);
    }
    void OnUnauthorizedException() override { calls.Add("OnUnauthorizedException"); }
    void TagScanProcessedCallback(const Direction& direction) override
    {
        calls.Add("TagScanProcessedCallback " + direction.GetText() + " " + std::to_string(direction.GetValue()));
    }
    void TagScanErrorCallback() override { calls.Add("TagScanErrorCallback"); }
    void UpdateTagsCallback() override { calls.Add("UpdateTagsCallback"); }

    // Callbacks arrive from the client's own activity while the test reads, so the time list has
    // its own lock. The name is stored in both lists, so a delay can be tied to a pair of
    // callbacks.
    void Add(const std::string& call)
    {
        listeners.Add(call);
        std::lock_guard<std::mutex> lock(timesMutex);
        times.emplace_back(call, std::chrono::steady_clock::now());
    }

    std::shared_ptr<RecordingLog> log;
    Calls calls;
    Calls listeners;
    // Guards times only. A test that reads or clears times must hold it, whereas calls and
    // listeners lock by themselves.
    std::mutex timesMutex;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> times;
};

// Builds the command that makes the simulator send an event to the client. argsJson is the whole
// argument array, so "[]" means no arguments; neither part is escaped.
std::string EmitCommand(const std::string& event, const std::string& argsJson)
{
    return R"({"cmd":"emit","event":")" + event + R"(","args":)" + argsJson + "}";
}

// Only the exact texts IN and OUT are accepted. Lower case, a trailing space and the empty text
// all become NONE with value 255, so a wrong direction is never taken for IN, whose value is 0.
TEST(DirectionTest, TextsAndValues)
{
    struct SRow {
        const char* text;
        const char* stored;
        unsigned value;
    } rows[] = {{"IN", "IN", 0}, {"OUT", "OUT", 1}, {"in", "NONE", 255}, {"", "NONE", 255}, {"IN ", "NONE", 255}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const Direction direction(row.text);
        EXPECT_EQ(direction.GetText(), row.stored);
        EXPECT_EQ(direction.GetValue(), row.value);
    }
}

TEST(AuthorizationTokenTest, StoresTheBase64FormOfTheRawBytes)
{
    AuthorizationToken token;
    EXPECT_EQ(token.GetAuthorizationToken(), "");
    // The length has to be given because the first byte is zero; built from the bare literal, the
    // string would be empty.
    token.UpdateAuthorizationToken(std::string("\x00\xff\x10 frame", 9));
    EXPECT_EQ(token.GetAuthorizationToken(), Tarnweld::Crypto::EncodeBase64(std::string("\x00\xff\x10 frame", 9)));
    // Nine bytes make twelve Base64 characters without padding. The literal checks the encoding
    // itself, which the comparison with EncodeBase64 alone could not do.
    EXPECT_EQ(token.GetAuthorizationToken(), "AP8QIGZyYW1l");
}

class TNAClientSIOTest : public ::testing::Test {
protected:
    // Returns once the client reports itself connected, so a test can emit events right away. It
    // returns void because the ASSERT macros leave a function without a value.
    void ConnectTo(const std::string& url)
    {
        sio_.SetBaseUrl(url);
        sio_.Connect();
        ASSERT_TRUE(WaitFor([&] { return sio_.IsConnected(); }));
    }

    // Declared first and so destroyed last: the client is shut down while its service still
    // exists.
    TnaServiceSim sim_;
    RecordingSio sio_;
};

// Follows one connection through authorization, its loss, tag scans and the remaining events. The
// steps build on each other, and each wait settles one step before the next event is caused, which
// keeps the recorded order fixed.
TEST_F(TNAClientSIOTest, AuthorizationExceptionsAndTagScans)
{
    ConnectTo(sim_.BaseUrl() + "/socket.io/");
    EXPECT_EQ(sio_.listeners.Get(), (std::vector<std::string>{"OnConnectionEstablished", "OnConnected"}));
    // Being connected does not include being authorized; that takes the exchange that follows.
    EXPECT_FALSE(sio_.IsAuthorized());

    const std::string token = "c2VjcmV0IGZyYW1l";
    sio_.Authorize(token);
    ASSERT_TRUE(WaitFor([&] { return sio_.IsAuthorized(); }));
    EXPECT_EQ(Events(sim_, "authorize"), (std::vector<std::string>{R"([{"token":"c2VjcmV0IGZyYW1l"}])"}));
    EXPECT_EQ(sio_.calls.Get(), (std::vector<std::string>{"AuthorizedCallback"}));

    // Code 2 is reported and keeps the authorization; code 1 takes it away.
    sio_.calls.Clear();
    sim_.Command(EmitCommand("exception", R"([{"code":2,"message":"busy","uuid":"u-2"}])"));
    ASSERT_TRUE(WaitFor([&] { return sio_.calls.Get().size() == 1; }));
    EXPECT_TRUE(sio_.IsAuthorized());
    sim_.Command(EmitCommand("exception", R"([{"code":1,"message":"not authorized","uuid":"u-1"}])"));
    // Counts three calls because the one for code 2 is still in the record. Code 1 adds two: the
    // general exception callback first, then the one for the lost authorization.
    ASSERT_TRUE(WaitFor([&] { return sio_.calls.Get().size() == 3; }));
    EXPECT_FALSE(sio_.IsAuthorized());
    EXPECT_EQ(sio_.calls.Get(),
              (std::vector<std::string>{"ExceptionCallback 2 busy u-2", "ExceptionCallback 1 not authorized u-1",
                                        "OnUnauthorizedException"}));

    // The service answers the read with a direction in a JSON string.
    sio_.calls.Clear();
    // The client is unauthorized at this point and still sends the scan. The event carries the tag
    // alone: bytes 04 A1 become "04A1" and the timestamp is not sent.
    sio_.TagScan(TagPunch(1700000000, {0x04, 0xA1}));
    ASSERT_TRUE(WaitFor([&] { return !sio_.calls.Get().empty(); }));
    EXPECT_EQ(sio_.calls.Get(), (std::vector<std::string>{"TagScanProcessedCallback IN 0"}));
    EXPECT_EQ(Events(sim_, "tag.scan"), (std::vector<std::string>{R"([{"tagId":"04A1"}])"}));

    sim_.Command(R"({"cmd":"tag-scan","answer":"error"})");
    sio_.TagScan(TagPunch(1700000001, {0x05}));
    // Waiting here before the next event is emitted fixes the order of the error and the update in
    // the list checked below.
    ASSERT_TRUE(WaitFor([&] { return sio_.calls.Get().size() == 2; }));
    sim_.Command(EmitCommand("update.tags", "[]"));
    sio_.Restarting();
    ASSERT_TRUE(WaitFor([&] { return sio_.calls.Get().size() == 3; }));
    EXPECT_EQ(sio_.calls.Get(), (std::vector<std::string>{"TagScanProcessedCallback IN 0", "TagScanErrorCallback",
                                                          "UpdateTagsCallback"}));
    // Restarting causes no callback on the client, so the simulator's own record is the only thing
    // to wait for.
    ASSERT_TRUE(WaitFor([&] { return Events(sim_, "restarting").size() == 1; }));
    EXPECT_EQ(Events(sim_, "restarting")[0], "[]");

    // The token never reaches the log.
    for (const auto& line : sio_.log->All()) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
    EXPECT_TRUE(sio_.log->Errors().empty());
}

// Events of the wrong shape must not reach a handler, break the connection or stop later events.
// Those of the right shape with bad fields do reach it, with neutral values.
TEST_F(TNAClientSIOTest, MalformedEventsAreLoggedAndDropped)
{
    ConnectTo(sim_.BaseUrl() + "/socket.io/");
    // The number at the end of an error line is RapidJSON's type of the first argument: 0 null, 3
    // object, 4 array, 5 string, 6 number. A missing argument counts as null. In an exception,
    // fields of the wrong type are treated like missing ones, giving code 0 and empty texts. A
    // processed scan needs a string that holds JSON; if that JSON has no usable direction, the
    // result is NONE.
    struct SRow {
        std::string command;  // a simulator command
        const char* call;     // the handler call, or nullptr
        const char* error;    // the ERROR line, or nullptr
    } rows[] = {
        {EmitCommand("exception", R"(["code 1"])"), nullptr,
         "[ EXCEPTION ] TNAClientSIO: Invalid 'exception' event message type: 5"},
        {EmitCommand("exception", "[[1]]"), nullptr,
         "[ EXCEPTION ] TNAClientSIO: Invalid 'exception' event message type: 4"},
        {EmitCommand("exception", "[]"), nullptr,
         "[ EXCEPTION ] TNAClientSIO: Invalid 'exception' event message type: 0"},
        {EmitCommand("exception", "[{}]"), "ExceptionCallback 0  ", nullptr},
        {EmitCommand("exception", R"([{"code":"1","message":3}])"), "ExceptionCallback 0  ", nullptr},
        {EmitCommand("tag.scan.processed", R"([{"direction":"IN"}])"), nullptr,
         "[ EXCEPTION ] TNAClientSIO: Invalid 'tag.scan.processed' event message type: 3"},
        {EmitCommand("tag.scan.processed", "[7]"), nullptr,
         "[ EXCEPTION ] TNAClientSIO: Invalid 'tag.scan.processed' event message type: 6"},
        {EmitCommand("tag.scan.processed", R"(["{direction"])"), nullptr,
         "[ EXCEPTION ] TNAClientSIO: Unable to parse 'tag.scan.processed' event message"},
        {EmitCommand("tag.scan.processed", R"(["{\"direction\":\"out\"}"])"), "TagScanProcessedCallback NONE 255",
         nullptr},
        {EmitCommand("tag.scan.processed", R"(["\"OUT\""])"), "TagScanProcessedCallback NONE 255", nullptr},
        {EmitCommand("tag.scan.processed", R"(["{\"direction\":\"OUT\"}"])"), "TagScanProcessedCallback OUT 1",
         nullptr},
        // A refused namespace carries the socket error.
        {R"({"cmd":"raw","packet":"4\"refused\""})", "ErrorCallback refused", nullptr},
        {R"({"cmd":"raw","packet":"4{\"message\":\"x\"}"})", nullptr,
         "[ EXCEPTION ] TNAClientSIO: Invalid 'error' event message type: 3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        sio_.calls.Clear();
        // The log is not emptied between rows, so the check is made on how much the error list
        // grew.
        const std::size_t errors = sio_.log->Errors().size();
        sim_.Command(row.command);
        // A good event after every row proves the connection goes on.
        sim_.Command(EmitCommand("update.tags", "[]"));
        // The marker is sent after the row's event, so once it has arrived the row's event has
        // been dealt with too. A missing handler call is then a result and not just a matter of
        // timing.
        ASSERT_TRUE(WaitFor([&] { return sio_.calls.Count("UpdateTagsCallback") == 1; }));
        std::vector<std::string> expected;
        if (row.call != nullptr) {
            expected.push_back(row.call);
        }
        expected.push_back("UpdateTagsCallback");
        EXPECT_EQ(sio_.calls.Get(), expected);
        const auto allErrors = sio_.log->Errors();
        if (row.error != nullptr) {
            ASSERT_EQ(allErrors.size(), errors + 1);
            EXPECT_EQ(allErrors.back(), row.error);
        } else {
            EXPECT_EQ(allErrors.size(), errors);
        }
        EXPECT_TRUE(sio_.IsConnected());
    }
}

TEST_F(TNAClientSIOTest, ReconnectsToARestartedServiceThenDisconnectStopsIt)
{
    // Read before the simulator is killed, because the new one has to listen on the very port the
    // client keeps trying.
    const int port = sim_.Port();
    ConnectTo(sim_.BaseUrl() + "/socket.io/");
    // Both records are emptied together, so that they start with the loss of the connection.
    sio_.listeners.Clear();
    {
        std::lock_guard<std::mutex> lock(sio_.timesMutex);
        sio_.times.clear();
    }

    sim_.Kill();
    TnaServiceSim::SOptions samePort;
    samePort.port = port;
    auto restarted = std::make_unique<TnaServiceSim>(samePort);
    // Needs more than the default bound, since a single reconnect delay may last about ten
    // seconds.
    ASSERT_TRUE(WaitFor([&] { return sio_.IsConnected(); }, 15s));

    const auto calls = sio_.listeners.Get();
    std::string trace;
    for (const auto& call : calls) {
        trace += call + "; ";
    }
    SCOPED_TRACE(trace);
    // The shortest possible course is two calls for the loss and four for a reconnect that works
    // at once.
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 2),
              (std::vector<std::string>{"OnDisconnected", "OnConnectionDropped"}));
    // Skips failed attempts, which are groups of three: scheduled, attempted, failed. With one
    // failure there are 2 + 3 + 4 = 9 calls and at ends on 5. The size check comes first, so the
    // index stays in range, and a successful group stops the loop because its third call is
    // OnConnectionEstablished.
    std::size_t at = 2;
    while (at + 3 <= calls.size() && calls[at + 2] == "OnFail") {
        at += 3;  // an attempt before the service listened again
    }
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(at), calls.end()),
              (std::vector<std::string>{"OnReconnectScheduled", "OnReconnectAttempt", "OnConnectionEstablished",
                                        "OnConnected"}));
    {
        // Held for the whole loop, because the client may still append to times.
        std::lock_guard<std::mutex> lock(sio_.timesMutex);
        for (std::size_t i = 0; i + 1 < sio_.times.size(); ++i) {
            if (sio_.times[i].first == "OnReconnectScheduled") {
                ASSERT_EQ(sio_.times[i + 1].first, "OnReconnectAttempt");
                const auto delay = sio_.times[i + 1].second - sio_.times[i].second;
                // Accepts delays from about one to ten seconds, with a little tolerance at both
                // ends for the clock and for thread start-up.
                EXPECT_GE(delay, 990ms);
                EXPECT_LE(delay, 10100ms);
            }
        }
    }

    // Disconnect closes normally and nothing reconnects afterwards.
    sio_.listeners.Clear();
    sio_.Disconnect();
    EXPECT_FALSE(sio_.IsConnected());
    // IsConnected turns false at once, but the service learns of the disconnect a little later, so
    // its record has to be waited for.
    ASSERT_TRUE(WaitFor([&] { return !Events(*restarted, "disconnect").empty(); }));
    EXPECT_EQ(Events(*restarted, "disconnect")[0], R"(["client namespace disconnect"])");
    // The old process has to go first: make_unique starts the new simulator on the same port
    // before the assignment destroys the old object.
    restarted->Kill();
    restarted = std::make_unique<TnaServiceSim>(samePort);
    std::this_thread::sleep_for(1500ms);
    // With a service back on the old port, a client still trying would have something to connect
    // to and would show up here.
    EXPECT_TRUE(Events(*restarted, "connect").empty());
    EXPECT_TRUE(sio_.listeners.Get().empty());
}

class TNAClientSIOTlsTest : public ::testing::Test {
protected:
    // Certificates are made once for the whole suite and shared, as the tests only read them.
    static void SetUpTestSuite()
    {
        directory_ = std::make_unique<Tarnweld::Testing::TemporaryDirectory>();
        certificates_ = Tarnweld::Testing::MakeTestCertificates(directory_->Path());
    }
    // Removes the directory after the last test of the suite instead of leaving it to the
    // destruction of static objects.
    static void TearDownTestSuite() { directory_.reset(); }

    static std::unique_ptr<Tarnweld::Testing::TemporaryDirectory> directory_;
    static Tarnweld::Testing::STestCertificates certificates_;
};

std::unique_ptr<Tarnweld::Testing::TemporaryDirectory> TNAClientSIOTlsTest::directory_;
Tarnweld::Testing::STestCertificates TNAClientSIOTlsTest::certificates_;

TEST_F(TNAClientSIOTlsTest, ConnectsOnlyToAVerifiedService)
{
    TnaServiceSim::SOptions tls;
    tls.tlsCert = certificates_.serverCert;
    tls.tlsKey = certificates_.serverKey;
    TnaServiceSim sim(tls);
    const std::string port = std::to_string(sim.Port());

    struct SRow {
        const char* name;
        std::string caPath;
        std::string url;
        const char* failure;  // nullptr: connects
    } rows[] = {
        {"verified", certificates_.caDirectory, "https://localhost:" + port + "/socket.io/", nullptr},
        {"wrong CA", certificates_.otherCaDirectory, "https://localhost:" + port + "/socket.io/",
         "certificate verification failed"},
        {"wrong host name", certificates_.caDirectory, "https://127.0.0.1:" + port + "/socket.io/",
         "does not match host"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new client for each row, so neither the CA path nor recorded calls carry over, and a
        // failing client stops retrying at the end of its row.
        RecordingSio sio;
        sio.SetSIOCaPath(row.caPath);
        sio.SetBaseUrl(row.url);
        sio.Connect();
        if (row.failure == nullptr) {
            ASSERT_TRUE(WaitFor([&] { return sio.IsConnected(); }));
            continue;
        }
        // At least one, because the client may try again and fail again before the count is read.
        ASSERT_TRUE(WaitFor([&] { return sio.listeners.Count("OnFail") >= 1; }));
        EXPECT_FALSE(sio.IsConnected());
        // A failed check must end the attempt before the connection counts as established, not
        // close it afterwards.
        EXPECT_EQ(sio.listeners.Count("OnConnectionEstablished"), 0u);
        const auto errors = sio.log->Errors();
        ASSERT_FALSE(errors.empty());
        // Looks at the first error only, as repeated attempts can add more. The prefix has to name
        // the URL, and the next check finds the cause in the rest of the line.
        EXPECT_EQ(errors[0].rfind("Socket.IO connection to '" + row.url + "' failed: ", 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find(row.failure), std::string::npos) << errors[0];
    }
}

}  // namespace
