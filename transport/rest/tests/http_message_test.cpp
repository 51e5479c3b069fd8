/*
 * Pins down the text form of the HTTP messages in both directions: raw text parsed into a Request,
 * and a Response written out as raw text. The tests work from the outside through Access, which
 * re-exports the accessor functions a server or client would use. Parsing, status codes and raw
 * response headers are checked by tables, and failures are compared by their full exception text.
 * The last test joins both halves: one request is parsed, answered by an IClient and serialized,
 * then reused for a second text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tarnweld/base/Exception.h"
#include "tarnweld/transport/rest/Accessors.h"
#include "tarnweld/transport/rest/IClient.h"
#include "tarnweld/transport/rest/Request.h"
#include "tarnweld/transport/rest/Response.h"

using Tarnweld::Exception;
using Tarnweld::Transport::HTTP::Request;
using Tarnweld::Transport::HTTP::RequestAccessor;
using Tarnweld::Transport::HTTP::Response;
using Tarnweld::Transport::HTTP::ResponseAccessor;
using Tarnweld::Transport::HTTP::THeaders;

namespace {

// What a server or client sees of the messages.
struct Access : RequestAccessor, ResponseAccessor {
    using RequestAccessor::GetBody;
    using RequestAccessor::GetHeader;
    using RequestAccessor::GetHeaders;
    using RequestAccessor::GetMethod;
    using RequestAccessor::GetTimeout;
    using RequestAccessor::GetUrl;
    using ResponseAccessor::SetBody;
    using ResponseAccessor::SetHeader;
    using ResponseAccessor::SetHeaders;
    using ResponseAccessor::SetStatusCode;
    using ResponseAccessor::SetUrl;
};

// Turns the outcome of an action into a string, so that one comparison checks both that it threw
// and what it said. Only the project's own Exception is caught; another type passes through to the
// test framework.
std::string ExceptionText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Exception& error) {
        return error.what();
    }
    // Matches none of the expected messages, which begin with "[ EXCEPTION ]", so an action that
    // does not throw fails the comparison.
    return "(no exception)";
}

TEST(HttpRequest, NewRequestIsEmptyWithTwentySecondTimeout)
{
    // The request is const, so the accessor getters must work without modifying it.
    const Request request;
    EXPECT_EQ(Access::GetUrl(request), "");
    EXPECT_EQ(Access::GetBody(request), "");
    EXPECT_EQ(Access::GetMethod(request), "");
    EXPECT_TRUE(Access::GetHeaders(request).empty());
    EXPECT_EQ(Access::GetTimeout(request), 20);
}

TEST(HttpRequest, SetMethodUsesFixedTextsAndEmptyForUnknownValues)
{
    const struct {
        // Held as int so that the table can also carry numbers that are not enumerators, such as 5
        // and 7.
        int value;
        const char* text;
    } cases[] = {{1, "GET"}, {2, "POST"}, {3, "PUT"}, {4, "DELETE"}, {0, ""}, {5, ""}, {7, ""}};
    for (const auto& c : cases) {
        Request request;
        // A known method is set first. For 0, 5 and 7 the empty result then proves that an unknown
        // value clears the text instead of leaving "POST" behind.
        request.SetMethod(Request::POST);
        request.SetMethod(static_cast<Request::TRequestMethod>(c.value));
        EXPECT_EQ(Access::GetMethod(request), c.text) << "value " << c.value;
    }
}

TEST(HttpRequest, SetHeaderReplacesOneAndSetHeadersReplacesAll)
{
    Request request;
    request.SetHeader("Accept", "text/html");
    request.SetHeader("X-Token", "1");
    request.SetHeader("X-Token", "2");
    EXPECT_EQ(Access::GetHeader(request, "X-Token"), "2");
    EXPECT_EQ(Access::GetHeader(request, "x-token"), "") << "names are case-sensitive";
    // Three calls leave two entries, because the second "X-Token" overwrote the first. The size is
    // read after the failed "x-token" lookup, so a lookup that inserted an empty entry would show
    // up here as 3.
    EXPECT_EQ(Access::GetHeaders(request).size(), 2u);

    // The whole map is exchanged: "Accept" and "X-Token" must be gone, not merged with the new
    // entry.
    request.SetHeaders({{"Only", "this"}});
    EXPECT_EQ(Access::GetHeaders(request), (THeaders{{"Only", "this"}}));
}

// One row of the parse table. The raw text and the body are std::string rather than C strings, so
// that a zero byte inside them does not cut them short.
struct SParseCase {
    // Becomes the suffix of the generated test name, so it must be unique in the table and made of
    // characters that are valid in an identifier.
    const char* name;
    std::string raw;
    std::string method;
    std::string url;
    THeaders headers;
    std::string body;
};

class HttpRequestParse : public testing::TestWithParam<SParseCase> {};

TEST_P(HttpRequestParse, FillsMethodUrlHeadersAndBody)
{
    const SParseCase& c = GetParam();
    Request request;
    // Content left from earlier use must disappear. The rows without headers or body would fail if
    // parsing merged into the old values.
    request.SetHeader("Stale", "from before");
    request.SetBody("stale body");
    request << c.raw;
    EXPECT_EQ(Access::GetMethod(request), c.method);
    EXPECT_EQ(Access::GetUrl(request), c.url);
    EXPECT_EQ(Access::GetHeaders(request), c.headers);
    EXPECT_EQ(Access::GetBody(request), c.body);
}

// Headers are split at ": ", colon and blank together. "X: a: b" therefore keeps only "a", while
// "Host: h:80" keeps its port because no blank follows the second colon. In the zero-byte row the
// length 22 is 15 characters of request line, 4 of line ends and 3 of body; without it the string
// would stop at the zero. The body row shows that a blank line inside the body does not end it.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpRequestParse,
    testing::Values(SParseCase{"OneHeader",
                               "GET /devices HTTP/1.1\r\nAuthorization: Basic abc\r\n\r\n",
                               "GET",
                               "/devices",
                               {{"Authorization", "Basic abc"}},
                               ""},
                    SParseCase{"NoHeaders", "GET / HTTP/1.1\r\n\r\n", "GET", "/", {}, ""},
                    SParseCase{"Body",
                               "POST /x HTTP/1.1\r\nContent-Length: 9\r\n\r\nline\r\n\r\nb",
                               "POST",
                               "/x",
                               {{"Content-Length", "9"}},
                               "line\r\n\r\nb"},
                    SParseCase{"BodyWithZeroByte",
                               std::string("PUT /z HTTP/1.1\r\n\r\na\0b", 22),
                               "PUT",
                               "/z",
                               {},
                               std::string("a\0b", 3)},
                    SParseCase{"ValueWithMoreSeparatorsKeepsSecondPart",
                               "GET / HTTP/1.1\r\nX: a: b\r\nHost: h:80\r\n\r\n",
                               "GET",
                               "/",
                               {{"X", "a"}, {"Host", "h:80"}},
                               ""},
                    SParseCase{
                        "LaterHeaderWins", "GET / HTTP/1.1\r\nA: 1\r\nA: 2\r\n\r\n", "GET", "/", {{"A", "2"}}, ""},
                    SParseCase{"NoVersionWord", "GET /q?x=1\r\n\r\n", "GET", "/q?x=1", {}, ""},
                    SParseCase{"QueryKept", "GET /devices?x=1 HTTP/1.1\r\n\r\n", "GET", "/devices?x=1", {}, ""},
                    SParseCase{"EmptyValue", "GET / HTTP/1.1\r\nX: \r\n\r\n", "GET", "/", {{"X", ""}}, ""}),
    [](const testing::TestParamInfo<SParseCase>& info) { return std::string(info.param.name); });

// Covers each stage at which parsing can stop: empty text, request line, URL, header lines and the
// closing blank line. The message names the stage, and for a bad header it quotes the line.
TEST(HttpRequest, UnparsableTextThrowsAndLeavesRequestUnchanged)
{
    const struct {
        std::string raw;
        std::string message;
    } cases[] = {
        {"", "[ EXCEPTION ] HTTP request: Empty request: "},
        {"GET", "[ EXCEPTION ] HTTP request: Parse failed: no line end after the request line"},
        {"GET / HTTP/1.1", "[ EXCEPTION ] HTTP request: Parse failed: no line end after the request line"},
        {"GET\r\n\r\n", "[ EXCEPTION ] HTTP request: Parse failed: request line without a URL"},
        {"\r\n\r\n", "[ EXCEPTION ] HTTP request: Parse failed: request line without a URL"},
        {"GET / HTTP/1.1\r\nHost: x\r\n", "[ EXCEPTION ] HTTP request: Parse failed: no blank line after the headers"},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r",
         "[ EXCEPTION ] HTTP request: Parse failed: no blank line after the headers"},
        {"GET / HTTP/1.1\r\nHostOnly\r\n\r\n",
         "[ EXCEPTION ] HTTP request: Parse failed: header line without ': ': \"HostOnly\""},
        {"GET / HTTP/1.1\r\nA: 1\r\nB:2\r\n\r\nbody",
         "[ EXCEPTION ] HTTP request: Parse failed: header line without ': ': \"B:2\""},
    };
    for (const auto& c : cases) {
        // The request starts with known values so that a partial write is visible. In the last row
        // "A: 1" is valid and comes before the bad "B:2", yet "A" must not appear, so the headers
        // may be stored only after all of them have been read.
        Request request;
        request.SetMethod(Request::PUT);
        request.SetUrl("/kept");
        request.SetHeader("Kept", "yes");
        EXPECT_EQ(ExceptionText([&] { request.Parse(c.raw); }), c.message) << c.raw;
        EXPECT_EQ(Access::GetMethod(request), "PUT");
        EXPECT_EQ(Access::GetUrl(request), "/kept");
        EXPECT_EQ(Access::GetHeaders(request), (THeaders{{"Kept", "yes"}}));
    }
}

TEST(HttpResponse, StatusTableAndUnsupportedCodes)
{
    const struct {
        long code;
        const char* text;
    } table[] = {{200, "OK"},
                 {201, "Created"},
                 {202, "Accepted"},
                 {204, "No Content"},
                 {301, "Moved Permanently"},
                 {302, "Moved Temporarily"},
                 {304, "Not Modified"},
                 {400, "Bad Request"},
                 {401, "Unauthorized"},
                 {403, "Forbidden"},
                 {404, "Not Found"},
                 {500, "Internal Server Error"},
                 {501, "Not Implemented"},
                 {502, "Bad Gateway"},
                 {503, "Service Unavailable"}};
    // The member function and the static ReasonText must agree on the text for each supported
    // code.
    for (const auto& entry : table) {
        Response response;
        Access::SetStatusCode(response, entry.code);
        const Response::TStatus status = response.GetStatusCode();
        EXPECT_EQ(status.code, entry.code);
        EXPECT_EQ(status.text, entry.text);
        EXPECT_EQ(Response::ReasonText(entry.code), entry.text);
    }
    // Setting an unsupported code succeeds; the error comes only when the code is used by
    // GetStatusCode or Serialize. GetRawStatusCode still returns the number, and ReasonText
    // answers with an empty text instead of throwing.
    for (const long code : {0L, 100L, 203L, 418L, 599L, -200L}) {
        Response response;
        Access::SetStatusCode(response, code);
        const std::string expected = "[ EXCEPTION ] Response: Unsupported status code: " + std::to_string(code);
        EXPECT_EQ(ExceptionText([&] { response.GetStatusCode(); }), expected);
        EXPECT_EQ(ExceptionText([&] { response.Serialize(); }), expected);
        EXPECT_EQ(response.GetRawStatusCode(), code);
        EXPECT_EQ(Response::ReasonText(code), "");
    }
}

TEST(HttpResponse, SerializesGoldenTexts)
{
    Response notFound;
    Access::SetStatusCode(notFound, 404);
    // Without headers the blank line follows the status line directly, and with no body the text
    // ends there.
    EXPECT_EQ(notFound.Serialize(), "HTTP/1.1 404 Not Found\r\n\r\n");

    Response page;
    Access::SetStatusCode(page, 200);
    Access::SetHeader(page, "Content-Type", "text/html");
    Access::SetBody(page, "<p>x</p>\r\n");
    // The body is appended unchanged, including its own line end, and no Content-Length header is
    // added.
    EXPECT_EQ(page.Serialize(), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n");

    Response unauthorized;
    Access::SetStatusCode(unauthorized, 401);
    Access::SetHeader(unauthorized, "WWW-Authenticate", "Basic realm=\"IoT hub\"");
    // The operator must append to the string it is given, so the prefix has to survive.
    std::string text = "prefix|";
    text << unauthorized;
    EXPECT_EQ(text, "prefix|HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"IoT hub\"\r\n\r\n");
}

TEST(HttpResponse, SerializesEveryHeaderOnce)
{
    Response response;
    Access::SetStatusCode(response, 503);
    Access::SetHeader(response, "A", "1");
    Access::SetHeader(response, "B", "2");
    // Setting "A" again overwrites the value, so three calls produce two header lines.
    Access::SetHeader(response, "A", "3");
    const std::string text = response.Serialize();
    // Map order is unspecified; both orders are valid.
    EXPECT_TRUE(text == "HTTP/1.1 503 Service Unavailable\r\nA: 3\r\nB: 2\r\n\r\n" ||
                text == "HTTP/1.1 503 Service Unavailable\r\nB: 2\r\nA: 3\r\n\r\n")
        << text;
}

// A line counts as a header only if splitting it at ": " gives exactly two parts. That drops
// status lines and blank lines, and also "X-Time: 10: 20" with its three parts, where the request
// parser would have kept "10". When the text holds several responses in a row, their headers are
// merged and later values win: "X-Hop" ends as 2 while "Location" stays from the first.
TEST(HttpResponse, SetHeadersParsesRawHeaderText)
{
    const struct {
        const char* name;
        std::string raw;
        THeaders expected;
    } cases[] = {
        {"statusLineAndBlankSkipped",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: 1\r\n\r\n",
         {{"Content-Type", "text/plain"}, {"X-A", "1"}}},
        {"moreThanTwoPartsSkipped", "HTTP/1.1 200 OK\r\nX-Time: 10: 20\r\nX-B: b\r\n\r\n", {{"X-B", "b"}}},
        {"colonWithoutBlankSkipped", "X-C:c\r\nLocation: http://h:1/p\r\n", {{"Location", "http://h:1/p"}}},
        {"laterResponseWins",
         "HTTP/1.1 302 Found\r\nLocation: /new\r\nX-Hop: 1\r\n\r\nHTTP/1.1 200 OK\r\nX-Hop: 2\r\n\r\n",
         {{"Location", "/new"}, {"X-Hop", "2"}}},
        {"lastLineWithoutLineEnd", "A: 1\r\nB: 2", {{"A", "1"}, {"B", "2"}}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        Response response;
        // The earlier header must vanish in each row, even for empty raw text, which leaves an
        // empty map.
        Access::SetHeader(response, "Old", "replaced");
        Access::SetHeaders(response, c.raw);
        EXPECT_EQ(response.GetHeaders(), c.expected) << c.name;
    }
}

TEST(HttpResponse, AccessorsFillResponse)
{
    Response response;
    Access::SetUrl(response, "example.com");
    Access::SetBody(response, "body");
    Access::SetHeader(response, "K", "V");
    EXPECT_EQ(response.GetUrl(), "example.com");
    EXPECT_EQ(response.GetBody(), "body");
    EXPECT_EQ(response.GetHeader("K"), "V");
    // A missing header reads as an empty text, so it cannot be told from an empty value this way.
    EXPECT_EQ(response.GetHeader("Missing"), "");
}

// A server side as the information server builds it: raw text in, a parsed
// request answered through the accessors IClient hands down, raw text out.
class EchoServer : public Tarnweld::Transport::REST::IClient {
public:
    Response Send(Request& request) override
    {
        Response response;
        // The status depends on the parsed method alone, so the test can reach both branches
        // through the request text.
        SetStatusCode(response, GetMethod(request) == "GET" ? 200 : 400);
        SetHeader(response, "X-Url", GetUrl(request));
        // The "|" separates the two parts, which shows that a missing header and an empty body
        // each contribute nothing.
        SetBody(response, GetHeader(request, "Authorization") + "|" + GetBody(request));
        return response;
    }
};

TEST(HttpServerSide, ParseAnswerSerialize)
{
    EchoServer server;
    Request request;
    // There is no Content-Length, yet "body" arrives complete: everything after the blank line is
    // the body.
    request << "GET /devices HTTP/1.1\r\nAuthorization: Basic abc\r\n\r\nbody";
    std::string text;
    text << server.Send(request);
    EXPECT_EQ(text, "HTTP/1.1 200 OK\r\nX-Url: /devices\r\n\r\nBasic abc|body");

    // The same request object is parsed again. The answer is a bare "|" only if the Authorization
    // header and the body of the first text are gone.
    request << "POST / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(server.Send(request).Serialize(), "HTTP/1.1 400 Bad Request\r\nX-Url: /\r\n\r\n|");
}

}  // namespace
