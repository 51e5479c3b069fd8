// The information server inside a real tarnweld-core process, driven over
// real TCP: libcurl for the JSON documents, hand-made request bytes for the
// pages, the credential check and the requests that must be refused, and
// headless Chromium for the start page. One hub serves a whole suite.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FreePort.h"
#include "HttpPeer.h"
#include "HubClient.h"
#include "HubProcess.h"
#include "tarnweld/crypto/Crypto.h"

namespace {

using namespace std::chrono_literals;
using namespace Tarnweld::Testing;

// Before any thread exists: this program and its hubs get a network namespace
// of their own, so their sockets and ports meet nobody else's.
const bool kPrivateNetwork = EnterPrivateNetwork();

// A fresh network namespace starts with its loopback interface down.
bool BringLoopbackUp()
{
    // The socket carries no data. The interface ioctls need some descriptor to work on, and a
    // datagram socket gives one without a connection.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
    // The present flags are read first, so that the write below adds IFF_UP and keeps the rest. If
    // the read fails, the short circuit skips the write, which would otherwise store flags that
    // were never read.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// Depends on standing below kPrivateNetwork: namespace constants in one source file are
// initialized from top to bottom. The && keeps the ioctls away from the machine's own loopback
// when no private namespace was made. The fixtures skip their tests when this is false.
const bool kLoopback = kPrivateNetwork && BringLoopbackUp();

// Upper bounds for waiting, not fixed pauses. kStartBound is used twice in a start, once for the
// service line of the hub and once more for the listener.
constexpr auto kStartBound = 40s;
constexpr auto kStopBound = 60s;
// A log line reaches the test by another path than the HTTP answer it belongs to, so it may still
// be on its way when the answer is complete.
constexpr auto kLogBound = 5s;

const char kUser[] = "operator";
// A colon inside: only the first one of the credential separates the user.
const char kPassword[] = "open: sesame";
const char kDevice[] = "info-dev";
const char kInterface[] = "info-if";
const char kModule[] = "InfoTestModule";
// The caps of the suite's server (as a text and as a number: both are read).
constexpr std::size_t kMaxConnections = 8;
constexpr std::size_t kMaxPerAddress = 4;

// The tabs in front and the newline behind make a search match the whole message. "Listening on
// port 1520" is thus not found in a line that ends in 15200.
std::string ServerLog(const std::string& message)
{
    return "\tInfo Server:\t" + message + "\n";
}

// Reads in binary, since keys and page bodies are compared byte for byte. A file that can't be
// opened gives an empty string and no error, so callers notice it through a size check or a failed
// comparison.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// TARNWELD_SOURCE_DIR must be a string literal from the build, because it is joined to the next
// literal at compile time.
std::string Reference(const std::string& name)
{
    return ReadFile(TARNWELD_SOURCE_DIR "/plugins/infoserver/tests/fixtures/" + name);
}

// The start page is the status page's file, served as it is.
const char kStartPage[] = "../../page/status.html";

// Takes the credential as one text and adds no colon, so that a test can also encode one that
// lacks the separator.
std::string Basic(const std::string& credential)
{
    return "Basic " + Tarnweld::Crypto::EncodeBase64(credential);
}

std::string RightCredential()
{
    return Basic(std::string(kUser) + ":" + kPassword);
}

// The target goes into the request line as it is, without any encoding. An empty authorization
// leaves the header out altogether, which is a different case from a header with an empty value.
std::string GetRequest(const std::string& target, const std::string& authorization)
{
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!authorization.empty()) {
        request += "Authorization: " + authorization + "\r\n";
    }
    return request + "\r\n";
}

// The line of the hub's output that holds the message at the given level,
// looked for after offset.
bool HasLogLine(const std::string& output, std::size_t offset, const std::string& level, const std::string& message)
{
    const std::string line = ServerLog(message);
    // The same message may occur at another level first, so a hit with the wrong level moves the
    // search on by one character instead of ending it.
    for (std::size_t at = output.find(line, offset); at != std::string::npos; at = output.find(line, at + 1)) {
        // The message begins with a tab, so searching backwards from it finds the end of the
        // previous line. Without such a newline the hit lies in the first line, which starts at 0.
        // The line may begin before offset and its level is still read.
        const std::size_t begin = output.rfind('\n', at);
        const std::size_t lineStart = begin == std::string::npos ? 0 : begin + 1;
        // The 4 stands for the two brackets and two blanks around the level: for WARN, 8
        // characters are compared with "[ WARN ]".
        if (output.compare(lineStart, level.size() + 4, "[ " + level + " ]") == 0) {
            return true;
        }
    }
    return false;
}

// The status stays 0 when no HTTP answer arrived, so look at code before trusting the other
// members.
struct SCurlAnswer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string contentType;
    std::string body;
};

// Write callback for libcurl, which may call it several times for one body. The data has no
// terminating zero, hence the explicit length. Returning a number other than the one offered would
// make libcurl abort the transfer.
std::size_t AppendBytes(char* data, std::size_t size, std::size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

SCurlAnswer CurlGet(std::uint16_t port, const std::string& path, const std::string& userAndPassword)
{
    SCurlAnswer answer;
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would disturb a program that has
    // other threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
    // curl_easy_setopt is variadic, so the compiler converts nothing: numeric options must be
    // passed as long.
    curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    // libcurl splits this at the first colon as well, so the colon inside the password stays part
    // of the password.
    curl_easy_setopt(curl.get(), CURLOPT_USERPWD, userAndPassword.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBytes);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
    answer.code = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    char* contentType = nullptr;
    // The string belongs to the curl handle and is gone after the cleanup, so it is copied here.
    // The pointer is null when the answer had no Content-Type.
    if (curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType != nullptr) {
        answer.contentType = contentType;
    }
    return answer;
}

// Both arguments are pasted in unescaped. pluginConfig is the path of the plug-in's own
// configuration file, while modules is the inside of a JSON list: an empty text gives "list": [],
// a configuration without modules.
std::string HubConfig(const std::string& pluginConfig, const std::string& modules)
{
    const std::string lib = LibraryDirectory();
    return "{\n"
           "  \"plugins\": {\"path\": \"" +
           lib + "\", \"list\": [{\"plugin\": \"plugin-infoserver.so\", \"config\": \"" + pluginConfig +
           "\"}]},\n"
           "  \"modules\": {\"path\": \"" +
           lib + "\", \"list\": [" + modules +
           "]}\n"
           "}\n";
}

// Shared by the suites: one hub, started by the first test and stopped after the last.
class HubSuite : public ::testing::Test {
protected:
    // Returns void because the ASSERT macros leave a function with a plain return. They end this
    // function and not the caller.
    static void StartHub(const std::string& configPath)
    {
        hub_ = std::make_unique<HubProcess>(std::vector<std::string>{"-c", configPath});
        ASSERT_TRUE(hub_->WaitForOutput("\tTarnweldCore:\tService started.\n", kStartBound))
            << "stdout:\n"
            << hub_->Output() << "\nstderr:\n"
            << hub_->Errors();
    }

    // The plug-in starts listening on its own thread, after the hub has
    // started it: wait until the port takes connections.
    static bool WaitForListener(std::uint16_t port)
    {
        // The steady clock keeps the deadline right when the system time is changed during the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + kStartBound;
        while (std::chrono::steady_clock::now() < deadline) {
            // The temporary peer is dropped at the end of the condition, so each probe is a
            // connection that sends no request. The server sees these before the first real one.
            if (HttpPeer(port).Connected()) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Takes the bare message that the plug-in logs when its port closes. When the tests were
    // skipped no hub exists, and nothing is checked.
    static void StopHub(const std::string& closedLine)
    {
        if (hub_ && hub_->IsRunning()) {
            // The checks below depend on this order: the exit status and the complete output are
            // there once the process has ended.
            hub_->Signal(SIGTERM);
            EXPECT_TRUE(hub_->WaitForExit(kStopBound)) << "the hub did not stop on SIGTERM";
            EXPECT_EQ(hub_->ExitStatus(), 0);
            EXPECT_NE(hub_->Output().find(ServerLog(closedLine)), std::string::npos) << hub_->Output();
            // A sanitizer build of the hub reports into its error stream.
            for (const char* report : {"runtime error:", "Sanitizer"}) {
                EXPECT_EQ(hub_->Errors().find(report), std::string::npos) << hub_->Errors();
            }
        }
        // The pointer is shared by both suites, and their SetUp starts a hub when it finds null.
        // Without the reset the second suite would go on with the hub and the configuration of the
        // first.
        hub_.reset();
    }

    static std::unique_ptr<HubProcess> hub_;
};

std::unique_ptr<HubProcess> HubSuite::hub_;

// ---------------------------------------------------------------------------

class InfoServerHub : public HubSuite {
protected:
    static void SetUpTestSuite()
    {
        if (!kLoopback) {
            return;
        }
        directory_ = std::make_unique<TemporaryDirectory>();
        keyFile_ = (directory_->Path() / "secret.key").string();
        // The hub inherits the variable: both ends use this key file only.
        ::setenv(Tarnweld::Crypto::kSecretKeyFileVariable, keyFile_.c_str(), 1);
        const std::string encrypted = Tarnweld::Crypto::EncryptPassword(kPassword);
        port_ = FreePort();
        const std::string pluginConfig = directory_->Write(
            "infoserver.cfg", "{\"info_server\": {\"timeout_sec\": \"4\", \"port\": \"" + std::to_string(port_) +
                                  "\", \"user\": \"" + kUser + "\", \"password\": \"" + encrypted +
                                  "\", \"max_connections\": \"" + std::to_string(kMaxConnections) +
                                  "\", \"max_connections_per_address\": " + std::to_string(kMaxPerAddress) + "}}");
        configPath_ = directory_->Write("tarnweld-core.cfg",
                                        HubConfig(pluginConfig, "{\"module\": \"infoserver-test-module.so\"}"));
    }

    static void TearDownTestSuite()
    {
        // The hub has to stop before the directory goes, as its configuration and key file lie
        // there.
        StopHub("Connection on port " + std::to_string(port_) + " closed.");
        directory_.reset();
    }

    void SetUp() override
    {
        if (!kLoopback) {
            GTEST_SKIP() << "no private network namespace with a loopback interface";
        }
        // Later tests of the suite find the hub running and return here, so the device is
        // registered and reported once per suite.
        if (hub_) {
            return;
        }
        StartHub(configPath_);
        // The service line in the hub's log does not yet mean that the port is open, and
        // ReportDevice sends HTTP requests at once.
        ASSERT_TRUE(WaitForListener(port_)) << hub_->Output();
        ReportDevice();
    }

    // Registers an interface with one device and reports it until the
    // server lists it.
    static void ReportDevice()
    {
        // value_or turns a missing answer into the text "none", so that the comparison fails with
        // a readable message. The interface is registered first because the device is registered
        // under its name.
        ASSERT_EQ(Ask("interfaces/register", {kInterface}).value_or("none"), "OK");
        ASSERT_EQ(Ask(std::string("interfaces/") + kInterface + "/register", {kDevice}).value_or("none"), "OK");
        ZmqSocket report(ZMQ_PUSH, HubEndpoint(std::string("devices/") + kDevice + "/report"));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            // A push socket gets no reply, so nothing tells whether a report arrived. The report
            // is therefore sent anew in each round until /devices shows the device.
            report.Send(Header() + BareDeviceItem(kDevice));
            const auto answer = Exchange(port_, {GetRequest("/devices", RightCredential())});
            // With the quotes in the search text, a longer name that merely contains this one does
            // not count.
            if (answer.body.find(std::string("\"") + kDevice + "\"") != std::string::npos) {
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "the device never showed in /devices";
    }

    // Sends the right credential by default. An explicit empty string sends no Authorization
    // header.
    static SHttpAnswer Get(const std::string& target, const std::string& authorization = RightCredential())
    {
        return Exchange(port_, {GetRequest(target, authorization)});
    }

    static std::unique_ptr<TemporaryDirectory> directory_;
    static std::string keyFile_;
    static std::string configPath_;
    static std::uint16_t port_;
};

std::unique_ptr<TemporaryDirectory> InfoServerHub::directory_;
std::string InfoServerHub::keyFile_;
std::string InfoServerHub::configPath_;
std::uint16_t InfoServerHub::port_ = 0;

TEST_F(InfoServerHub, JsonDocumentsForEveryPath)
{
    struct SCase {
        const char* path;
        const char* member;    // a member the document's root must have
        std::string contains;  // a text the body must hold
    };
    const std::vector<SCase> cases = {
        {"/topology", "interfaces", std::string("\"") + kDevice + "\""},
        {"/topology/", "interfaces", std::string("\"") + kInterface + "\""},
        {"/modules", "modules", std::string("[\"") + kModule + "\"]"},
        {"/modules/InfoTestModule", "state", "\"running\""},
        {"/plugins", "plugins", "[\"Info Server\"]"},
        {"/devices", "devices", std::string("\"") + kDevice + "\""},
        {"/devices/", "devices", std::string("\"") + kDevice + "\""},
        {"/devices/info-dev", nullptr, std::string("\"") + kDevice + "\""},
        {"/channels", "channels", "-"},
        {"/devices/info-dev/states", "states", std::string("\"id\":\"") + kDevice + "\""},
        {"/status", "devices", std::string("\"id\":\"") + kDevice + "\""},
        {"/status/", "modules", std::string("{\"id\":\"") + kModule + "\",\"status\":{"},
    };
    for (const auto& sample : cases) {
        SCOPED_TRACE(sample.path);
        const SCurlAnswer answer = CurlGet(port_, sample.path, std::string(kUser) + ":" + kPassword);
        ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.contentType, "application/json");
        rapidjson::Document document;
        document.Parse(answer.body.c_str(), answer.body.size());
        ASSERT_TRUE(document.IsObject()) << answer.body;
        if (sample.member != nullptr) {
            EXPECT_TRUE(document.HasMember(sample.member)) << answer.body;
        }
        EXPECT_NE(answer.body.find(sample.contains), std::string::npos) << answer.body;
    }
}

TEST_F(InfoServerHub, PagesAndStatusesByRequestLine)
{
    struct SCase {
        const char* requestLine;
        long status;
        const char* reference;  // expected body, empty for none
    };
    const std::vector<SCase> cases = {
        {"GET / HTTP/1.1", 200, kStartPage},
        {"GET // HTTP/1.1", 200, kStartPage},
        {"GET /unknown HTTP/1.1", 404, "error-404.reference"},
        {"GET /devices?x=1 HTTP/1.1", 404, "error-404.reference"},
        {"GET /devices/nobody HTTP/1.1", 404, "error-404.reference"},
        {"GET /modules/NoSuchModule HTTP/1.1", 404, "error-404.reference"},
        {"GET /topology/x HTTP/1.1", 404, "error-404.reference"},
        {"GET /plugins/x HTTP/1.1", 404, "error-404.reference"},
        {"GET /devices/info-dev/x HTTP/1.1", 400, "error-400.reference"},
        {"GET /devices/nobody/states HTTP/1.1", 404, "error-404.reference"},
        {"GET /devices/info-dev/states/x HTTP/1.1", 400, "error-400.reference"},
        {"GET /status/x HTTP/1.1", 404, "error-404.reference"},
        {"GET /modules/InfoTestModule/x HTTP/1.1", 400, "error-400.reference"},
        {"GET /channels/x HTTP/1.1", 400, "error-400.reference"},
        {"POST /devices HTTP/1.1", 400, "error-400.reference"},
        {"get / HTTP/1.1", 400, "error-400.reference"},
        {"GET * HTTP/1.1", 500, "error-500-no-slash.reference"},
    };
    for (const auto& sample : cases) {
        SCOPED_TRACE(sample.requestLine);
        const auto answer =
            Exchange(port_, {std::string(sample.requestLine) + "\r\nAuthorization: " + RightCredential() + "\r\n\r\n"});
        EXPECT_TRUE(answer.closedByServer);
        EXPECT_EQ(answer.status, sample.status) << answer.raw;
        EXPECT_EQ(answer.headers.count("Content-Length"), 0u);
        EXPECT_EQ(answer.Header("Content-Type"), "text/html");
        EXPECT_EQ(answer.body, Reference(sample.reference));
    }
}

TEST_F(InfoServerHub, BasicCredentials)
{
    const std::string user(kUser);
    const std::string password(kPassword);
    struct SCase {
        const char* name;
        std::string authorization;  // empty: no header at all
        const char* warning;        // nullptr: accepted
    };
    // The wrong credentials differ in the last character or in length, so a comparison that stops
    // early or checks just a prefix would let one through. "no colon" is well-formed Base64 whose
    // content has no separator, so it fails one step later than the malformed text.
    const std::vector<SCase> cases = {
        {"right", RightCredential(), nullptr},
        {"wrong user", Basic("operatoR:" + password), "Authorization unsuccessful! Wrong credentials."},
        {"user prefix", Basic("operato:" + password), "Authorization unsuccessful! Wrong credentials."},
        {"wrong password", Basic(user + ":open: sesamE"), "Authorization unsuccessful! Wrong credentials."},
        {"password prefix", Basic(user + ":open: sesam"), "Authorization unsuccessful! Wrong credentials."},
        {"password longer", Basic(user + ":open: sesame!"), "Authorization unsuccessful! Wrong credentials."},
        {"empty password", Basic(user + ":"), "Authorization unsuccessful! Wrong credentials."},
        {"missing header", "", "Authorization unsuccessful! 'Authorization' empty."},
        {"scheme only", "Basic", "Authorization unsuccessful! 'Authorization' empty."},
        {"malformed Base64", "Basic b3Blcm F0b3I6", "Authorization unsuccessful! Can't parse 'Authorization'."},
        {"no colon", Basic(user), "Authorization unsuccessful! Can't parse 'Authorization'."},
    };
    for (const auto& sample : cases) {
        SCOPED_TRACE(sample.name);
        // Several cases log the same warning. Taking the length before the request keeps an older
        // line from satisfying the search.
        const std::size_t offset = hub_->Output().size();
        const auto answer = Get("/plugins", sample.authorization);
        EXPECT_TRUE(answer.closedByServer);
        if (sample.warning == nullptr) {
            EXPECT_EQ(answer.status, 200) << answer.raw;
            // The full text is compared here, so a change in spacing or in the set of loaded
            // plug-ins shows up.
            EXPECT_EQ(answer.body, "{\"plugins\":[\"Info Server\"]}");
            continue;
        }
        EXPECT_EQ(answer.status, 401) << answer.raw;
        EXPECT_EQ(answer.Header("WWW-Authenticate"), "Basic realm=\"IoT hub\"");
        EXPECT_EQ(answer.body, "");
        // First wait for the message, then check its level: HasLogLine looks once and does not
        // wait.
        EXPECT_TRUE(hub_->WaitForOutput(ServerLog(sample.warning), kLogBound, offset));
        EXPECT_TRUE(HasLogLine(hub_->Output(), offset, "WARN", sample.warning)) << hub_->Output().substr(offset);
    }
}

TEST_F(InfoServerHub, BadSplitAndOversizedRequests)
{
    const std::string authorization = "Authorization: " + RightCredential() + "\r\n";
    // A request of exactly total bytes ending in ending, padded with a header.
    // Sizes just past the cap make the server decide only once it has read
    // every byte, so its close never meets unread data (which would reset
    // the connection before the answer is read).
    const auto padded = [&authorization](std::size_t total, const std::string& ending) {
        const std::string head = "GET / HTTP/1.1\r\n" + authorization + "X-Filler: ";
        return head + std::string(total - head.size() - ending.size(), 'a') + ending;
    };
    const std::size_t cap = 8192;
    const std::string parseFailed = "\tInfo Server:\t[ EXCEPTION ] HTTP request: Parse failed: ";
    const std::string tooLarge = "\tInfo Server:\tRequest without a blank line within 8192 bytes; answered with 400.";
    struct SCase {
        const char* name;
        std::vector<std::string> pieces;
        long status;
        const char* reference;
        std::string warning;  // the start of the WARN line, empty for none
    };
    const std::vector<SCase> cases = {
        {"not HTTP", {"hello\r\n\r\n"}, 400, "error-400.reference", parseFailed},
        {"header line without separator",
         {"GET / HTTP/1.1\r\n" + authorization + "broken\r\n\r\n"},
         400,
         "error-400.reference",
         parseFailed},
        {"no blank line within the cap", {padded(cap + 1, "\r\n")}, 400, "error-400.reference", tooLarge},
        {"blank line ends beyond the cap", {padded(cap + 1, "\r\n\r\n")}, 400, "error-400.reference", tooLarge},
        {"blank line ends exactly at the cap", {padded(cap, "\r\n\r\n")}, 200, kStartPage, ""},
        {"split in pieces", {"GE", "T / HTTP/1.1\r\n", authorization, "\r\n"}, 200, kStartPage, ""},
        {"blank line split", {"GET / HTTP/1.1\r\n" + authorization + "\r", "\n"}, 200, kStartPage, ""},
        {"request line split",
         {"GET /unkn", "own HTTP/1.1\r\n" + authorization + "\r\n"},
         404,
         "error-404.reference",
         ""},
    };
    for (const auto& sample : cases) {
        SCOPED_TRACE(sample.name);
        const std::size_t offset = hub_->Output().size();
        const auto answer = Exchange(port_, sample.pieces);
        EXPECT_TRUE(answer.closedByServer);
        EXPECT_EQ(answer.status, sample.status) << answer.raw.substr(0, 200);
        EXPECT_EQ(answer.body, Reference(sample.reference));
        if (!sample.warning.empty()) {
            EXPECT_TRUE(hub_->WaitForOutput(sample.warning, kLogBound, offset)) << hub_->Output().substr(offset);
        }
    }
    // The server is still there for the next peer.
    EXPECT_EQ(Get("/").status, 200);
}

TEST_F(InfoServerHub, IdleConnectionsAreClosed)
{
    // "timeout_sec" is 4 in this suite; the bounds allow for the poll period.
    struct SCase {
        const char* name;
        std::string sent;
    };
    const std::vector<SCase> cases = {
        {"silent", ""},
        {"incomplete request", "GET / HTTP/1.1\r\nAuthorization: "},
    };
    for (const auto& sample : cases) {
        SCOPED_TRACE(sample.name);
        HttpPeer peer(port_);
        ASSERT_TRUE(peer.Connected());
        if (!sample.sent.empty()) {
            ASSERT_TRUE(peer.Send(sample.sent));
        }
        // Waits longer than the 10 seconds allowed below, so a close that comes late is still
        // measured and reported as too slow.
        const auto answer = peer.ReadUntilClosed(15s);
        EXPECT_TRUE(answer.closedByServer);
        // A connection that times out is closed without an answer, not even an error page.
        EXPECT_EQ(answer.raw, "");
        // The lower bound lies under the 2 seconds because the client and the server do not start
        // counting at the same moment. It still rules out an immediate close.
        EXPECT_GE(answer.elapsed, 1500ms);
        EXPECT_LE(answer.elapsed, 10s);
    }
    EXPECT_EQ(Get("/").status, 200);
}

// Silent connections hold the slots: one more from a full address, or one
// more when the server is full, is answered 503 and closed at once, and so is
// every connection of a flood; a proper request from another address is
// served meanwhile. The held ones are closed after "timeout_sec", and then a
// new client is served again.
TEST_F(InfoServerHub, ConnectionsBeyondTheCapsAreRefusedAtOnce)
{
    const std::size_t offset = hub_->Output().size();
    std::vector<std::unique_ptr<HttpPeer>> held;
    const auto hold = [&held](const std::string& source, std::size_t count) {
        for (std::size_t index = 0; index < count; ++index) {
            held.push_back(std::make_unique<HttpPeer>(port_, source));
            EXPECT_TRUE(held.back()->Connected()) << source;
        }
        // The server takes the open notices in.
        std::this_thread::sleep_for(300ms);
    };
    const auto expectRefused = [](const std::string& source) {
        HttpPeer peer(port_, source);
        ASSERT_TRUE(peer.Connected());
        const auto answer = peer.ReadUntilClosed(5s);
        EXPECT_TRUE(answer.closedByServer);
        EXPECT_EQ(answer.status, 503) << answer.raw;
        EXPECT_EQ(answer.Header("Retry-After"), "1");
        EXPECT_LT(answer.elapsed, 1s) << "refused at once, not after the idle time-out";
    };
    {
        SCOPED_TRACE("one address at its cap");
        hold("127.0.0.2", kMaxPerAddress);
        expectRefused("127.0.0.2");
        const auto served = Exchange(port_, {GetRequest("/plugins", RightCredential())}, 10s, "127.0.0.3");
        EXPECT_EQ(served.status, 200) << served.raw;
        held.clear();  // closed by the peers: their slots are free again
        std::this_thread::sleep_for(300ms);
    }
    {
        SCOPED_TRACE("the server at its cap, then a flood from many addresses");
        hold("127.0.0.2", kMaxPerAddress);
        hold("127.0.0.3", kMaxConnections - kMaxPerAddress);
        expectRefused("127.0.0.4");
        std::vector<std::unique_ptr<HttpPeer>> flood;
        for (int index = 0; index < 300; ++index) {
            flood.push_back(std::make_unique<HttpPeer>(port_, "127.0.1." + std::to_string(1 + index % 50)));
        }
        std::size_t refused = 0;
        for (auto& peer : flood) {
            const auto answer = peer->ReadUntilClosed(3s);
            refused += peer->Connected() && answer.closedByServer && answer.status == 503;
        }
        EXPECT_EQ(refused, flood.size());
        const std::string report = "\tInfo Server:\tRefused ";
        ASSERT_TRUE(hub_->WaitForOutput(report, kLogBound, offset)) << hub_->Output().substr(offset);
        const std::size_t at = hub_->Output().find(report, offset);
        const std::size_t lineStart = hub_->Output().rfind('\n', at) + 1;
        EXPECT_EQ(hub_->Output().compare(lineStart, 8, "[ WARN ]"), 0) << hub_->Output().substr(lineStart, 200);
    }
    {
        SCOPED_TRACE("the held connections closed as idle");
        for (auto& peer : held) {
            const auto answer = peer->ReadUntilClosed(15s);
            EXPECT_TRUE(answer.closedByServer);
            EXPECT_EQ(answer.raw, "");
        }
        held.clear();
        EXPECT_EQ(Get("/").status, 200);
        const auto again = Exchange(port_, {GetRequest("/", RightCredential())}, 10s, "127.0.0.2");
        EXPECT_EQ(again.status, 200);
    }
}

TEST_F(InfoServerHub, PasswordThatNoLongerDecryptsIsRefused)
{
    const std::string original = ReadFile(keyFile_);
    // Makes sure there is a real key to put back, as ReadFile gives an empty text for a missing
    // file.
    ASSERT_EQ(original.size(), 32u);
    std::string otherKey(32, '\0');
    std::random_device random;
    for (char& byte : otherKey) {
        byte = static_cast<char>(random());
    }
    const auto writeKey = [](const std::string& key) {
        // The temporary stream is closed at the end of this statement, so the key is completely in
        // the file before the next request goes out.
        std::ofstream(keyFile_, std::ios::binary | std::ios::trunc) << key;
    };

    // The hub keeps running while the key changes. The request carries the right credential, so a
    // 401 can come only from the stored password no longer decrypting.
    writeKey(otherKey);
    const std::size_t offset = hub_->Output().size();
    const auto refused = Get("/plugins");
    // Put back before the first check on the answer. A failed ASSERT leaves the test, and the
    // tests after it share this hub and this key file.
    writeKey(original);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.Header("WWW-Authenticate"), "Basic realm=\"IoT hub\"");
    ASSERT_TRUE(
        hub_->WaitForOutput("Authorization refused! The configured 'password' can't be decrypted:", kLogBound, offset));
    EXPECT_NE(hub_->Output().find("[ ERROR ]", offset), std::string::npos);

    EXPECT_TRUE(hub_->IsRunning());
    // With the old key back, the same request succeeds without a restart, so the failure was not
    // remembered.
    EXPECT_EQ(Get("/plugins").status, 200);
}

TEST_F(InfoServerHub, ChromiumRendersStartPage)
{
    const char* const candidates[] = {"/usr/bin/chromium", "/usr/bin/chromium-browser"};
    std::string chromium;
    for (const char* candidate : candidates) {
        // Asks for execute permission, not just for existence.
        if (::access(candidate, X_OK) == 0) {
            chromium = candidate;
            break;
        }
    }
    if (chromium.empty()) {
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    }
    // Declared before the pipe and so destroyed after it: pclose waits for the browser to end, and
    // its profile is removed after that.
    TemporaryDirectory profile;
    // Chromium asks without credentials first and sends those of the URL
    // after the 401 challenge.
    const std::string command = chromium +
                                " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                                " --disable-background-networking --disable-component-update --disable-sync"
                                " --user-data-dir=" +
                                profile.Path().string() + " --dump-dom 'http://" + kUser +
                                ":open:%20sesame@127.0.0.1:" + std::to_string(port_) + "/' 2>/dev/null";
    // popen runs the command through a shell, hence the single quotes around the URL. The blank in
    // the password travels as %20. The browser's own messages are discarded, so what is read here
    // is the page alone.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_NE(pipe, nullptr);
    std::string dom;
    std::array<char, 4096> buffer{};
    // fread may return less than a full buffer, so exactly got bytes are added. Zero means the end
    // of the output or an error.
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0;) {
        dom.append(buffer.data(), got);
    }
    EXPECT_NE(dom.find("<title>Tarnweld</title>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<h1>Tarnweld</h1>"), std::string::npos) << dom;
    for (const char* path : {"topology", "modules", "plugins", "devices", "channels"}) {
        const std::string link = std::string("<a href=\"/") + path + "\">" + path + "</a><br>";
        EXPECT_NE(dom.find(link), std::string::npos) << link << "\n" << dom;
    }
}

// ---------------------------------------------------------------------------

// A configuration without password, with a port number beyond 16 bits and
// without "timeout_sec".
class InfoServerMisconfigured : public HubSuite {
protected:
    static void SetUpTestSuite()
    {
        if (!kLoopback) {
            return;
        }
        directory_ = std::make_unique<TemporaryDirectory>();
        // The blank before 70000 is deliberate: leading blanks are skipped, and the number itself
        // is refused for its range.
        const std::string pluginConfig =
            directory_->Write("infoserver.cfg", "{\"info_server\": {\"port\": \" 70000\", \"user\": \"user\"}}");
        configPath_ = directory_->Write("tarnweld-core.cfg", HubConfig(pluginConfig, ""));
    }

    static void TearDownTestSuite()
    {
        // 1520 is the default port, taken because the configured one is out of range.
        StopHub("Connection on port 1520 closed.");
        directory_.reset();
    }

    void SetUp() override
    {
        if (!kLoopback) {
            GTEST_SKIP() << "no private network namespace with a loopback interface";
        }
        // Starts the hub without waiting for the port, which the test does itself.
        if (!hub_) {
            StartHub(configPath_);
        }
    }

    static std::unique_ptr<TemporaryDirectory> directory_;
    static std::string configPath_;
};

std::unique_ptr<TemporaryDirectory> InfoServerMisconfigured::directory_;
std::string InfoServerMisconfigured::configPath_;

TEST_F(InfoServerMisconfigured, FallsBackToDefaultPortAndRefusesEveryRequest)
{
    ASSERT_TRUE(WaitForListener(1520)) << hub_->Output();
    // The plug-in's log client publishes to the hub's log input, which drops
    // what it sends before its connection is complete; the plug-in logs its
    // settings at once. When the client's own first entry made it, every
    // later one did.
    if (hub_->WaitForOutput(ServerLog("log client initialized"), kLogBound)) {
        // The listening line comes after the settings warnings, so once it is there the output can
        // be searched without further waiting.
        ASSERT_TRUE(hub_->WaitForOutput(ServerLog("Listening on port 1520"), kLogBound)) << hub_->Output();
        const std::string output = hub_->Output();
        for (const char* warning :
             {"Can't load 'timeout_sec' from config. Using default [5]",
              "'port' 70000 is outside 1 to 65535. Using default [1520]", "Can't load 'password' from config."}) {
            EXPECT_TRUE(HasLogLine(output, 0, "WARN", warning)) << warning;
        }
    } else {
        std::cout << "[   NOTE   ] the log stream lost the plug-in's first entries; settings warnings not checked\n";
    }
    // Cut to 16 bits, 70000 would have been 4464.
    EXPECT_FALSE(HttpPeer(4464).Connected());

    // "user:" is the case to watch: the user is the configured one and the password is empty. A
    // missing password must not be treated as an empty one that matches.
    for (const std::string& authorization : {Basic("user:"), Basic("user:x"), std::string()}) {
        SCOPED_TRACE(authorization);
        const std::size_t offset = hub_->Output().size();
        const auto answer = Exchange(1520, {GetRequest("/", authorization)});
        EXPECT_EQ(answer.status, 401) << answer.raw;
        EXPECT_EQ(answer.Header("WWW-Authenticate"), "Basic realm=\"IoT hub\"");
        // Searched without the ServerLog frame, since the message goes on after this text.
        EXPECT_TRUE(hub_->WaitForOutput("Authorization refused! No 'password' in the 'info_server' section", kLogBound,
                                        offset));
    }
}

}  // namespace
