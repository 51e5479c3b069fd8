/*
 * Exercises the CurlPP client against a local server, covering requests on the wire, response
 * parsing, redirects, failures, abort and configuration. Route turns each path into a fixed
 * behaviour, so a test picks its scenario through the URL alone. Tests then check both ends: the
 * Response that Send returns and the request the server recorded. Failures are compared through
 * helpers that turn a thrown exception into its text or its libcurl code.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "TestHttpServer.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/transport/rest/CurlPP.h"

using Tarnweld::Exception;
using Tarnweld::Transport::HTTP::Request;
using Tarnweld::Transport::HTTP::Response;
using Tarnweld::Transport::REST::CurlException;
using Tarnweld::Transport::REST::CurlPP;
using TarnweldTest::SRecordedRequest;
using TarnweldTest::TestHttpServer;

namespace {

std::string PathOf(const SRecordedRequest& request)
{
    // "GET /echo HTTP/1.1" gives start 4 and the next space at 9, hence "/echo". With an empty
    // method the line begins with the space, start is 1 and the result is the same.
    const std::size_t start = request.requestLine.find(' ') + 1;
    return request.requestLine.substr(start, request.requestLine.find(' ', start) - start);
}

// The libcurl code a failed call carries, -1 when it did not fail.
int CurlCodeOf(const std::function<void()>& action)
{
    // Only CurlException is translated. Another exception type passes through and fails the test,
    // so it can't be confused with -1.
    try {
        action();
    } catch (const CurlException& error) {
        return error.CurlCode();
    }
    return -1;
}

std::string ExceptionText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Exception& error) {
        return error.what();
    }
    // A readable marker makes a call that wrongly succeeds show up plainly in the failed
    // comparison.
    return "(no exception)";
}

Request MakeRequest(const std::string& url, Request::TRequestMethod method)
{
    Request request;
    request.SetUrl(url);
    request.SetMethod(method);
    return request;
}

// The paths the tests use, served by one local server.
std::string Route(const SRecordedRequest& request)
{
    const std::string path = PathOf(request);
    if (path == "/echo") {
        // X-Method carries the whole request line, not just the method, so the client side can
        // check what arrived.
        return TestHttpServer::Reply(201, "Created", {"X-Reply: yes", "X-Method: " + request.requestLine},
                                     "got:" + request.body);
    }
    if (path == "/teapot") {
        // 418 is absent from the status table, which makes this the case where GetStatusCode
        // throws although the transfer worked.
        return TestHttpServer::Reply(418, "I'm a teapot", {}, "short and stout");
    }
    if (path == "/missing") {
        return TestHttpServer::Reply(404, "Not Found", {}, "");
    }
    if (path == "/old") {
        // X-Hop is sent by both hops and X-Only-First by this one alone, which shows how headers
        // are merged across a redirect.
        return TestHttpServer::Reply(302, "Found", {"Location: /new", "X-Hop: first", "X-Only-First: 1"}, "");
    }
    if (path == "/new") {
        return TestHttpServer::Reply(200, "OK", {"X-Hop: second"}, "arrived");
    }
    if (path == "/host") {
        return TestHttpServer::Reply(200, "OK", {"Host: origin.example"}, "");
    }
    if (path == "/odd-headers") {
        return TestHttpServer::Reply(200, "OK", {"X-Time: 10: 20", "X-Plain: p", "x-plain: lower"}, "");
    }
    if (path == "/hang") {
        return TestHttpServer::kHang;
    }
    if (path == "/huge-body") {
        // One byte above the limit, the smallest body that has to be refused.
        return TestHttpServer::Reply(200, "OK", {}, std::string(CurlPP::kMaxBodySize + 1, 'b'));
    }
    if (path == "/huge-headers") {
        std::vector<std::string> headers;
        // Each line takes at least 994 bytes with its name and CR LF, but is counted as 900, so
        // the total is sure to pass the limit. For a limit of 9000 the loop would make 11 lines,
        // at least 10934 bytes.
        for (std::size_t i = 0; i * 900 <= CurlPP::kMaxHeaderSize; ++i) {
            headers.push_back("X-Filler-" + std::to_string(i) + ": " + std::string(980, 'h'));
        }
        return TestHttpServer::Reply(200, "OK", headers, "");
    }
    // A mistyped path becomes a 500 that names it, not a time-out.
    return TestHttpServer::Reply(500, "Internal Server Error", {}, "unknown path " + path);
}

class CurlPPTest : public testing::Test {
protected:
    // googletest builds a new fixture for each test, so recorded requests and the client's state
    // start fresh.
    CurlPPTest() : server_(Route) {}

    TestHttpServer server_;
    CurlPP client_;
};

TEST_F(CurlPPTest, SendsEachMethodWithHeadersAndBody)
{
    const struct {
        Request::TRequestMethod method;
        const char* text;
    } methods[] = {{Request::GET, "GET"}, {Request::POST, "POST"}, {Request::PUT, "PUT"}, {Request::DELETE, "DELETE"}};
    for (const auto& m : methods) {
        Request request = MakeRequest(server_.Url("/echo"), m.method);
        request.SetHeader("X-Test", std::string("value-") + m.text);
        request.SetHeader("Content-Type", "application/json");
        request.SetBody("{\"method\":\"" + std::string(m.text) + "\"}");

        const Response response = client_.Send(request);
        EXPECT_EQ(response.GetStatusCode().code, 201);
        EXPECT_EQ(response.GetBody(), "got:{\"method\":\"" + std::string(m.text) + "\"}");
        EXPECT_EQ(response.GetHeader("X-Reply"), "yes");
        EXPECT_EQ(response.GetHeader("X-Method"), std::string(m.text) + " /echo HTTP/1.1");

        // Safe to read right after Send, because the server records a request before it answers.
        // back() is then the request just sent.
        const SRecordedRequest seen = server_.Requests().back();
        EXPECT_EQ(seen.requestLine, std::string(m.text) + " /echo HTTP/1.1");
        EXPECT_TRUE(seen.HasHeaderLine(std::string("X-Test: value-") + m.text));
        EXPECT_TRUE(seen.HasHeaderLine("Content-Type: application/json"));
    }
}

TEST_F(CurlPPTest, EmptyBodyAndUnknownMethod)
{
    Request get = MakeRequest(server_.Url("/echo"), Request::GET);
    // "got:" with nothing behind it proves the server received an empty body.
    EXPECT_EQ(client_.Send(get).GetBody(), "got:");
    EXPECT_EQ(server_.Requests().back().requestLine, "GET /echo HTTP/1.1");
    EXPECT_EQ(server_.Requests().back().body, "");

    // A method value outside the table goes out as the empty method text.
    Request odd = MakeRequest(server_.Url("/echo"), static_cast<Request::TRequestMethod>(7));
    odd.SetBody("x");
    client_.Send(odd);
    // The leading space is where the method text would stand.
    EXPECT_EQ(server_.Requests().back().requestLine, " /echo HTTP/1.1");
}

TEST_F(CurlPPTest, HeadersAndBodiesDoNotLeakIntoTheNextRequest)
{
    Request first = MakeRequest(server_.Url("/echo"), Request::POST);
    first.SetHeader("X-Secret", "only-once");
    // The explicit length 9 counts four letters, the zero byte and four more. Without it the
    // string would end at "zero" and the test would not cover binary bodies.
    first.SetBody(std::string("zero\0byte", 9));
    client_.Send(first);
    EXPECT_EQ(server_.Requests().back().body, std::string("zero\0byte", 9));

    // Goes through the same client_ with neither header nor body set, so whatever the server sees
    // of them would have to come from the first request.
    Request second = MakeRequest(server_.Url("/echo"), Request::PUT);
    EXPECT_EQ(client_.Send(second).GetBody(), "got:");
    EXPECT_FALSE(server_.Requests().back().HasHeaderNamed("X-Secret"));
}

TEST_F(CurlPPTest, HttpErrorStatusesAreReturned)
{
    Request teapot = MakeRequest(server_.Url("/teapot"), Request::GET);
    const Response response = client_.Send(teapot);
    EXPECT_EQ(response.GetBody(), "short and stout");
    // Send itself accepts the status. The exception comes only when the caller asks for the table
    // entry.
    EXPECT_EQ(ExceptionText([&] { response.GetStatusCode(); }), "[ EXCEPTION ] Response: Unsupported status code: 418");
    // The code itself is there without the exception.
    EXPECT_EQ(response.GetRawStatusCode(), 418);

    Request missing = MakeRequest(server_.Url("/missing"), Request::GET);
    const Response notFound = client_.Send(missing);
    EXPECT_EQ(notFound.GetStatusCode().code, 404);
    EXPECT_EQ(notFound.GetStatusCode().text, "Not Found");
}

TEST_F(CurlPPTest, FollowsRedirectsAndMergesHeadersOfEveryResponse)
{
    Request request = MakeRequest(server_.Url("/old"), Request::GET);
    const Response response = client_.Send(request);
    EXPECT_EQ(response.GetStatusCode().code, 200);
    EXPECT_EQ(response.GetBody(), "arrived");
    // Both responses sent X-Hop and the later value replaced "first". The next two checks find
    // headers that only the redirect carried.
    EXPECT_EQ(response.GetHeader("X-Hop"), "second");
    EXPECT_EQ(response.GetHeader("X-Only-First"), "1");
    EXPECT_EQ(response.GetHeader("Location"), "/new");
    // Two recorded requests show that the client really fetched /new after /old.
    ASSERT_EQ(server_.Requests().size(), 2u);
    EXPECT_EQ(server_.Requests()[1].requestLine, "GET /new HTTP/1.1");
}

TEST_F(CurlPPTest, ResponseHeaderParsing)
{
    Request odd = MakeRequest(server_.Url("/odd-headers"), Request::GET);
    const Response response = client_.Send(odd);
    EXPECT_EQ(response.GetHeaders().count("X-Time"), 0u) << "a line with two separators is skipped";
    EXPECT_EQ(response.GetHeader("X-Plain"), "p");
    // Names that differ only in case are kept as separate headers.
    EXPECT_EQ(response.GetHeader("x-plain"), "lower");
    // This header is not in the route's list; Reply adds it for the empty body.
    EXPECT_EQ(response.GetHeader("Content-Length"), "0");
    // The request had a URL, yet the response reports none. As the /host case below shows, the
    // value comes from a Host header sent by the server.
    EXPECT_EQ(response.GetUrl(), "");

    Request host = MakeRequest(server_.Url("/host"), Request::GET);
    EXPECT_EQ(client_.Send(host).GetUrl(), "origin.example");
}

TEST_F(CurlPPTest, TransferFailuresThrowWithLibcurlTexts)
{
    // Nothing listens on this port, so the connection is refused at once and the 20 second limit
    // plays no part.
    const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(TarnweldTest::UnusedPort()) + "/";
    const struct {
        std::string url;
        long timeout;
        const char* message;
        int code;
    } cases[] = {
        {refusedUrl, 20, "[ EXCEPTION ] CurlPP: curl_easy_perform() returned 7\n\t[Couldn't connect to server]\n", 7},
        {server_.Url("/hang"), 1, "[ EXCEPTION ] CurlPP: curl_easy_perform() returned 28\n\t[Timeout was reached]\n",
         28},
        {server_.Url("/huge-body"), 20,
         "[ EXCEPTION ] CurlPP: curl_easy_perform() returned 23\n\t[Failed writing received data to "
         "disk/application]\n",
         23},
        {server_.Url("/huge-headers"), 20,
         "[ EXCEPTION ] CurlPP: curl_easy_perform() returned 23\n\t[Failed writing received data to "
         "disk/application]\n",
         23},
        {"nosuchscheme://x/", 20, "[ EXCEPTION ] CurlPP: curl_easy_perform() returned 1\n\t[Unsupported protocol]\n",
         1},
    };
    // Each URL is sent twice, once to compare the full message and once for the numeric code. All
    // cases share client_, so each also starts from a handle whose last transfer failed.
    for (const auto& c : cases) {
        Request request = MakeRequest(c.url, Request::GET);
        request.SetTimeout(c.timeout);
        EXPECT_EQ(ExceptionText([&] { client_.Send(request); }), c.message) << c.url;
        if (c.timeout == 1) {
            continue;  // one hang of a second is enough
        }
        EXPECT_EQ(CurlCodeOf([&] { client_.Send(request); }), c.code) << c.url;
    }
    // The handle stays usable after failures.
    Request request = MakeRequest(server_.Url("/echo"), Request::GET);
    EXPECT_EQ(client_.Send(request).GetStatusCode().code, 201);
}

TEST_F(CurlPPTest, AbortEndsAHangingTransferAndEveryLaterOne)
{
    Request request = MakeRequest(server_.Url("/hang"), Request::GET);
    // Far above the 3 seconds checked below, so finishing early can only be due to Abort and not
    // to the time-out.
    request.SetTimeout(20);
    const auto start = std::chrono::steady_clock::now();
    std::thread aborter([this] {
        // Gives the transfer time to reach the hanging state, so that Abort hits it midway.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        client_.Abort();
    });
    EXPECT_EQ(CurlCodeOf([&] { client_.Send(request); }), 42);  // CURLE_ABORTED_BY_CALLBACK
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    Request echo = MakeRequest(server_.Url("/echo"), Request::GET);
    // /echo would answer immediately. Code 42 here shows that an abort is lasting and not used up
    // by the transfer it ended.
    EXPECT_EQ(CurlCodeOf([&] { client_.Send(echo); }), 42);
}

TEST(CurlPPConfig, DefaultsAndReinitialisation)
{
    // Uses no fixture, since the defaults are read from a client that has not sent anything.
    CurlPP client;
    EXPECT_EQ(client.GetConfig().noSignal, 1);
    EXPECT_EQ(client.GetConfig().forbidReuse, 0);
    EXPECT_EQ(client.GetConfig().verbose, 0);
    EXPECT_EQ(client.GetConfig().caPath, "/etc/ssl/certs/");

    CurlPP::SConfig config;
    config.forbidReuse = 1;
    config.caPath = "";
    client.Initialize(config);
    EXPECT_EQ(client.GetConfig().forbidReuse, 1);

    TestHttpServer server(Route);
    Request request = MakeRequest(server.Url("/echo"), Request::GET);
    // A transfer after Initialize shows that the reconfigured client still works, not just that it
    // stores the new values.
    EXPECT_EQ(client.Send(request).GetStatusCode().code, 201);
}

}  // namespace
