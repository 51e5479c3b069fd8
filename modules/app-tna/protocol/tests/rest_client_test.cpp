// TNAClientREST through real libcurl against the TNA service simulator.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "tarnweld/crypto/Crypto.h"
#include "TestProcess.h"
#include "tarnweld/sim/TestCertificates.h"
#include "tarnweld/tna/ServiceRequests.h"
#include "tarnweld/tna/TNAClientREST.h"

using namespace Tarnweld::Applications::TNA;
using ProtocolTest::Calls;
using ProtocolTest::Requests;
using ProtocolTest::WaitFor;
using Tarnweld::Testing::TnaServiceSim;
using namespace std::chrono_literals;

namespace {

// The explicit length of 16 covers 15 written bytes plus the literal's terminating zero. The token
// thus holds control bytes, 0xFF and a zero byte, which could not go into a header as they are and
// show that the client encodes it.
const std::string kRawToken("\x01\x02secure frame\xff", 16);

// Turns each handler call into one line of text, so a test can compare both the calls and their
// order with a plain list of strings.
class RecordingRest : public TNAClientREST {
public:
    RecordingRest()
    {
        SetRESTLogClient(std::make_shared<ProtocolTest::RecordingLog>());
        SetRequestTimeout(5);
        UpdateAuthorizationToken(kRawToken);
    }
    // Has to happen in this destructor: a fetch still running on the worker would otherwise call
    // the overrides below after calls has been destroyed.
    ~RecordingRest() override { StopGetIotTags(); }

    void OnUpdateAllowedTags(const std::vector<std::string>& tags) override
    {
        std::string joined;
        for (const auto& tag : tags) {
            // The separator depends on what has been joined so far, so the first tag gets none: A,
            // B, C becomes "tags A,B,C".
            joined += (joined.empty() ? "" : ",") + tag;
        }
        calls.Add("tags " + joined);
    }
    void OnActivitySent(const std::string& direction) override { calls.Add("sent " + direction); }
    void OnError(const std::string& url, const Tarnweld::Transport::HTTP::Response::TStatus& status,
                 const std::string& body) override
    {
        // The fields are separated by single spaces even when one is empty. Status 422 has no
        // reason text here, so its line reads "422  {}" with two spaces.
        calls.Add("error " + url + " " + std::to_string(status.code) + " " + status.text + " " + body);
    }
    void OnFatal(const std::string& message) override { calls.Add("fatal " + message); }

    Calls calls;
};

// Queues answers for one endpoint of the simulator.
void Answer(TnaServiceSim& sim, const std::string& endpoint, const std::string& answersJson)
{
    // Both arguments are pasted in unescaped, and answersJson must be a whole JSON array. Queued
    // answers are used up one per request in order; after that the simulator answers from its own
    // state, which the retry test relies on.
    sim.Command(R"({"cmd":"answer","endpoint":")" + endpoint + R"(","answers":)" + answersJson + "}");
}

// Its four bytes appear in request bodies as the upper-case hex text 04A1B2C3.
const TagPunch kPunch(1700000000, {0x04, 0xA1, 0xB2, 0xC3});

class TNAClientRESTTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The simulator's address is known only once it runs, so the client gets it here. base_
        // keeps a copy for building the URLs expected in error lines.
        rest_.SetBaseUrl(sim_.BaseUrl());
        base_ = sim_.BaseUrl();
    }

    // Declared before the client, so it is destroyed after it and the client never outlives the
    // service it talks to.
    TnaServiceSim sim_;
    RecordingRest rest_;
    std::string base_;
};

// PostIotActivity returns the HTTP status whatever it is, and the handler calls carry the
// interpretation. In these rows 2xx leads to OnActivitySent, 4xx to OnError, and 5xx or an
// unfollowed 302 to OnFatal.
TEST_F(TNAClientRESTTest, PostIotActivitySendsThePunchAndReadsTheAnswer)
{
    const std::string url = base_ + "/iot/activity";
    const std::string fatalException = "fatal Request `PostIotActivity` failed with exception:";
    // A 2xx answer counts as sent even when its body is of no use. An empty body is reported as a
    // parse error and then as sent with an empty direction, while valid JSON without a text
    // direction, such as an array or the number 7, gives the empty direction alone.
    struct SRow {
        const char* answer;
        long result;
        std::vector<std::string> calls;
    } rows[] = {
        {R"({"status":201,"body":"{\"direction\":\"OUT\"}"})", 201, {"sent OUT"}},
        {R"({"status":200,"body":""})", 200, {"error " + url + " 200 OK Failed to parse body: ", "sent "}},
        {R"({"status":202,"body":"[\"IN\"]"})", 202, {"sent "}},
        {R"({"status":200,"body":"{\"direction\":7}"})", 200, {"sent "}},
        {R"({"status":401,"body":"no token"})", 401, {"error " + url + " 401 Unauthorized no token"}},
        {R"({"status":404,"body":""})", 404, {"error " + url + " 404 Not Found "}},
        {R"({"status":500,"body":"x"})", 500, {"fatal Request `PostIotActivity` failed with status code: 500"}},
        {R"({"status":503,"body":""})", 503, {"fatal Request `PostIotActivity` failed with status code: 503"}},
        // Codes without a reason text are read as they are.
        {R"({"status":422,"body":"{}"})", 422, {"error " + url + " 422  {}"}},
        {R"({"status":429,"body":""})", 429, {"error " + url + " 429  "}},
        {R"({"status":302,"body":""})", 302, {"fatal Request `PostIotActivity` failed with status code: 302"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        // The recorder is emptied for each row, but the simulator's request list is left to grow
        // because it is checked as a whole after the loop.
        rest_.calls.Clear();
        Answer(sim_, "activity", std::string("[") + row.answer + "]");
        EXPECT_EQ(rest_.PostIotActivity(kPunch), row.result);
        EXPECT_EQ(rest_.calls.Get(), row.calls);
    }

    const auto requests = Requests(sim_);
    // One request per row, so no status, not even 503 or 429, made the client send the punch again
    // by itself.
    ASSERT_EQ(requests.size(), std::size(rows));
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.url, "/iot/activity");
        EXPECT_EQ(request.body, R"({"tagId":"04A1B2C3","timestamp":1700000000})");
        // The raw bytes were set once in the constructor; the header has to carry their Base64
        // form.
        EXPECT_EQ(request.tokenHeader, Tarnweld::Crypto::EncodeBase64(kRawToken));
        EXPECT_EQ(request.contentType, "application/json");
        // Guards against the content type being sent under a second spelling next to the expected
        // one.
        EXPECT_FALSE(request.hasLowerCaseContentType);
    }
}

TEST_F(TNAClientRESTTest, PostIotActivityWithoutAnswerIsFatalAndZero)
{
    // A dropped connection, and an answer slower than the request time-out.
    for (const char* answer : {R"({"drop":true})", R"({"status":201,"body":"{}","delayMs":2500})"}) {
        SCOPED_TRACE(answer);
        rest_.calls.Clear();
        // With a time-out of 1 the client gives up before the 2500 ms delay is over, so the
        // scripted 201 is never seen and the result is 0.
        rest_.SetRequestTimeout(1);
        Answer(sim_, "activity", std::string("[") + answer + "]");
        EXPECT_EQ(rest_.PostIotActivity(kPunch), 0);
        const auto calls = rest_.calls.Get();
        ASSERT_EQ(calls.size(), 1u);
        // rfind with position 0 matches only at the start, so this is a prefix test. The text
        // after "returned" is left open because it depends on the libcurl error, which differs
        // between a drop and a time-out.
        EXPECT_EQ(calls[0].rfind("fatal Request `PostIotActivity` failed with exception:[ EXCEPTION ] CurlPP: "
                                 "curl_easy_perform() returned ",
                                 0),
                  0u)
            << calls[0];
    }
}

// What comes back when there is no HTTP answer, told apart by libcurl's code.
TEST_F(TNAClientRESTTest, ExchangeTellsWhyThereWasNoAnswer)
{
    // The certificates are created under this directory, so it is declared ahead of the TLS
    // simulator that uses them and destroyed after it.
    Tarnweld::Testing::TemporaryDirectory temp;
    const auto certificates = Tarnweld::Testing::MakeTestCertificates(temp.Path());
    TnaServiceSim::SOptions tls;
    tls.tlsCert = certificates.serverCert;
    tls.tlsKey = certificates.serverKey;
    TnaServiceSim tlsSim(tls);

    const std::string punch = ServiceRequests::ActivityBody(kPunch);
    // Any HTTP status, even 503, is of kind Status; the other kinds mean that no answer arrived.
    // The two TLS rows use the same server and differ only in the CA directory, so the certificate
    // check alone decides between them.
    const struct {
        const char* what;
        const char* script;  // for the plain simulator, or nullptr
        std::string url;
        std::string caPath;
        EAnswerKind kind;
    } cases[] = {
        {"answered", R"([{"status":503}])", base_ + "/iot/activity", "", EAnswerKind::Status},
        {"dropped", R"([{"drop":true}])", base_ + "/iot/activity", "", EAnswerKind::Dropped},
        {"too slow", R"([{"status":201,"delayMs":2500}])", base_ + "/iot/activity", "", EAnswerKind::TimedOut},
        {"refused", nullptr, "http://127.0.0.1:1/iot/activity", "", EAnswerKind::Unreachable},
        {"unverified", nullptr, tlsSim.BaseUrl() + "/iot/activity", certificates.otherCaDirectory,
         EAnswerKind::TlsFailure},
        {"verified", nullptr, tlsSim.BaseUrl() + "/iot/activity", certificates.caDirectory, EAnswerKind::Status},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows without a script never reach the plain simulator. Queuing an answer for them would
        // leave it behind for a later row.
        if (c.script != nullptr) {
            Answer(sim_, "activity", c.script);
        }
        // The CA directory is part of the configuration passed at construction, so each row needs
        // its own client.
        Tarnweld::Transport::REST::CurlPP client(ServiceRequests::ServiceConfig(c.caPath));
        // The 1 is the request time-out. It has to stay below the 2500 ms delay of the "too slow"
        // row, or that row would come back as a status.
        auto request = ServiceRequests::Build(Tarnweld::Transport::HTTP::Request::POST, c.url, "t", 1, punch);
        const SAnswer answer = ServiceRequests::Exchange(client, request);
        // The kinds are compared as integers, so a mismatch prints two numbers; Describe adds the
        // readable form.
        EXPECT_EQ(static_cast<int>(answer.kind), static_cast<int>(c.kind)) << Describe(answer);
    }
}

TEST_F(TNAClientRESTTest, RedirectsAreNotFollowed)
{
    // The token must not travel to whatever a Location header names.
    Answer(sim_, "activity", R"([{"status":302,"body":"","headers":{"Location":")" + base_ + R"(/elsewhere"}}])");
    // This target is an address where no service is expected. Following it would end in an
    // exception message instead of the plain status 301 checked below.
    Answer(sim_, "scans", R"([{"status":301,"body":"","headers":{"Location":"http://127.0.0.2:1/"}}])");
    EXPECT_EQ(rest_.PostIotActivity(kPunch), 302);
    EXPECT_FALSE(rest_.PutIotScans({kPunch}));
    EXPECT_EQ(rest_.calls.Get(),
              (std::vector<std::string>{"fatal Request `PostIotActivity` failed with status code: 302",
                                        "fatal Request `PutIotScans` failed with status code: 301"}));
    // The first Location leads back to this same simulator, so a followed redirect would be
    // recorded as a third request, for /elsewhere.
    EXPECT_EQ(Requests(sim_).size(), 2u);
}

// Only a 200 makes PutIotScans return true, so a caller may drop the uploaded punches on true and
// has to keep them on false.
TEST_F(TNAClientRESTTest, PutIotScansUploadsInOrderAndTrustsOnly200)
{
    // An empty list is a success without any request, because there is nothing to upload.
    EXPECT_TRUE(rest_.PutIotScans({}));
    EXPECT_TRUE(Requests(sim_).empty());

    // The timestamps are deliberately unsorted, so the body shows that the given order is kept.
    // The last one is 2^64 - 1, the largest unsigned 64-bit value, which would come out wrong if
    // it passed through a signed or floating-point number.
    const std::vector<TagPunch> punches = {TagPunch(1700000002, {0x0A}), TagPunch(1700000001, {0x01, 0x02}),
                                           TagPunch(18446744073709551615ULL, {0xFF, 0xEE})};
    const std::string url = base_ + "/iot/scans";
    // Success makes no handler call at all. Of the failures only 401 goes to OnError with its
    // body; the rest are fatal, including 404 and 422, which PostIotActivity reports through
    // OnError.
    struct SRow {
        const char* answer;
        bool result;
        std::vector<std::string> calls;
    } rows[] = {
        {R"({"status":200,"body":""})", true, {}},
        {R"({"status":201,"body":""})", false, {"fatal Request `PutIotScans` failed with status code: 201"}},
        {R"({"status":401,"body":"expired"})", false, {"error " + url + " 401 Unauthorized expired"}},
        {R"({"status":404,"body":""})", false, {"fatal Request `PutIotScans` failed with status code: 404"}},
        {R"({"status":500,"body":""})", false, {"fatal Request `PutIotScans` failed with status code: 500"}},
        {R"({"status":503,"body":""})", false, {"fatal Request `PutIotScans` failed with status code: 503"}},
        {R"({"status":422,"body":""})", false, {"fatal Request `PutIotScans` failed with status code: 422"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        rest_.calls.Clear();
        Answer(sim_, "scans", std::string("[") + row.answer + "]");
        EXPECT_EQ(rest_.PutIotScans(punches), row.result);
        EXPECT_EQ(rest_.calls.Get(), row.calls);
    }
    const auto requests = Requests(sim_);
    ASSERT_EQ(requests.size(), std::size(rows));
    // Each row uploads the same punches, so looking at the first request is enough for the format.
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].url, "/iot/scans");
    EXPECT_EQ(requests[0].body,
              R"({"tagScans":[{"tagId":"0A","timestamp":1700000002},{"tagId":"0102","timestamp":1700000001},)"
              R"({"tagId":"FFEE","timestamp":18446744073709551615}]})");
    EXPECT_EQ(requests[0].tokenHeader, Tarnweld::Crypto::EncodeBase64(kRawToken));
    EXPECT_EQ(requests[0].contentType, "application/json");

    // A lost connection gives the same false as a bad status, and the single fatal line shows that
    // there was no second try.
    rest_.calls.Clear();
    Answer(sim_, "scans", R"([{"drop":true}])");
    EXPECT_FALSE(rest_.PutIotScans(punches));
    ASSERT_EQ(rest_.calls.Get().size(), 1u);
    EXPECT_EQ(rest_.calls.Get()[0].rfind("fatal Request `PutIotScans` failed with exception:[ EXCEPTION ] CurlPP: ", 0),
              0u);
}

// Names are padded to three digits, so 120 tags run from T000 to T119. The buffer has room for any
// int, and snprintf would cut the text rather than overrun it.
std::vector<std::string> TagNames(int count)
{
    std::vector<std::string> tags;
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "T%03d", i);
        tags.push_back(name);
    }
    return tags;
}

// Must join exactly as OnUpdateAllowedTags does, since its result is compared with the recorded
// line.
std::string Joined(const std::vector<std::string>& tags)
{
    std::string joined;
    for (const auto& tag : tags) {
        joined += (joined.empty() ? "" : ",") + tag;
    }
    return joined;
}

// Sets the list that the simulator splits into pages by itself, unlike Answer, which scripts
// single pages. Names go into the JSON unescaped, so they must not contain quotes or backslashes.
void SetTags(TnaServiceSim& sim, const std::vector<std::string>& tags)
{
    std::string json = R"({"cmd":"tags","tags":[)";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        json += (i == 0 ? "\"" : ",\"") + tags[i] + "\"";
    }
    sim.Command(json + "]}");
}

// Gives lines such as "GET /iot/tags?page=0&size=50", so that order, paging and method are checked
// in one comparison.
std::vector<std::string> RequestUrls(TnaServiceSim& sim)
{
    std::vector<std::string> urls;
    for (const auto& request : Requests(sim)) {
        urls.push_back(request.method + " " + request.url);
    }
    return urls;
}

TEST_F(TNAClientRESTTest, GetIotTagsFetchesEveryPageAndDeliversOnce)
{
    // The pages hold 50, 50 and 20 tags. The handler must be called once with all 120 in order,
    // not once per page.
    const auto tags = TagNames(120);  // three pages of 50
    SetTags(sim_, tags);
    rest_.GetIotTags();
    EXPECT_EQ(rest_.calls.Get(), (std::vector<std::string>{"tags " + Joined(tags)}));
    EXPECT_EQ(RequestUrls(sim_),
              (std::vector<std::string>{"GET /iot/tags?page=0&size=50", "GET /iot/tags?page=1&size=50",
                                        "GET /iot/tags?page=2&size=50"}));
    const auto requests = Requests(sim_);
    EXPECT_EQ(requests[0].tokenHeader, Tarnweld::Crypto::EncodeBase64(kRawToken));
    EXPECT_EQ(requests[0].contentType, "application/json");
    EXPECT_EQ(requests[0].body, "");
}

// The list is delivered only when the fetch ends normally. If a later page fails, the tags already
// read from page 0 are dropped, because a partial list would look like a complete one to the
// handler.
TEST_F(TNAClientRESTTest, GetIotTagsStopsOnAnswersOtherThan200)
{
    // The body is itself JSON inside a JSON string, hence the escaped quotes. This page promises
    // three in total, so the client has to ask for page 1.
    const std::string page0 =
        R"({"status":200,"body":"{\"content\":[\"A\",\"B\"],\"first\":true,\"last\":false,\"totalPages\":3}"})";
    const std::string page1 =
        R"({"status":200,"body":"{\"content\":[\"C\"],\"first\":false,\"last\":false,\"totalPages\":3}"})";
    const std::string url1 = base_ + "/iot/tags?page=1&size=50";
    struct SRow {
        std::string answers;
        std::size_t requests;
        std::vector<std::string> calls;
    } rows[] = {
        {"[" + page0 + R"(,{"status":500,"body":""}])", 2, {"fatal Request `GetIotTags` failed with status code: 500"}},
        {"[" + page0 + R"(,{"status":401,"body":"who"}])", 2, {"error " + url1 + " 401 Unauthorized who"}},
        {"[" + page0 + R"(,{"status":404,"body":""}])", 2, {"error " + url1 + " 404 Not Found "}},
        {"[" + page0 + R"(,{"status":200,"body":"{\"content\":"}])",
         2,
         {"error " + url1 + " 200 OK Failed to parse body: {\"content\":"}},
        {"[" + page0 + R"(,{"status":201,"body":"{}"}])",
         2,
         {"fatal Request `GetIotTags` failed with status code: 201"}},
        // Only the first page's count counts; an empty page ends the list.
        {"[" + page0 + "," + page1 + R"(,{"status":200,"body":"{\"content\":[],\"totalPages\":9}"}])",
         3,
         {"tags A,B,C"}},
        // A page without "first" leaves the count unknown: one page only.
        {R"([{"status":200,"body":"{\"content\":[\"Z\"],\"totalPages\":4}"}])", 1, {"tags Z"}},
        // An empty list is not delivered.
        {R"([{"status":200,"body":"{\"content\":[],\"first\":true,\"totalPages\":0}"}])", 1, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answers);
        rest_.calls.Clear();
        // Empties the simulator's request record, so the count below belongs to this row alone.
        sim_.Command(R"({"cmd":"clear"})");
        Answer(sim_, "tags", row.answers);
        rest_.GetIotTags();
        EXPECT_EQ(rest_.calls.Get(), row.calls);
        EXPECT_EQ(Requests(sim_).size(), row.requests);
    }
    // Nothing was rescheduled by any of these.
    std::this_thread::sleep_for(300ms);
    // The one request is that of the last row, since the record was cleared when that row began.
    EXPECT_EQ(Requests(sim_).size(), 1u);
}

TEST_F(TNAClientRESTTest, GetIotTagsKeepsAtMostAThousandPagesAndAHundredThousandTags)
{
    // The service claims a million pages but every page holds one tag.
    sim_.Command(R"({"cmd":"tags","tags":[]})");
    std::string answers = "[";
    // Scripts pages 0 to 1000, one more than the limit, so a client that went on would find P1000
    // and deliver it. Only page 0 is marked as first, which is what makes its page count valid.
    for (int page = 0; page < 1001; ++page) {
        answers += std::string(page == 0 ? "" : ",") + R"({"status":200,"body":"{\"content\":[\"P)" +
                   std::to_string(page) + R"(\"],\"first\":)" + (page == 0 ? "true" : "false") +
                   R"(,\"totalPages\":1000000}"})";
    }
    Answer(sim_, "tags", answers + "]");
    rest_.GetIotTags();
    const auto calls = rest_.calls.Get();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].substr(0, 14), "tags P0,P1,P2,");
    EXPECT_NE(calls[0].find(",P999"), std::string::npos);
    // P100 is in the list too, but a comma follows it, so this search matches only the page beyond
    // the limit.
    EXPECT_EQ(calls[0].find("P1000"), std::string::npos);
    EXPECT_EQ(Requests(sim_).size(), 1000u);

    // One page with more identifiers than are kept: the first 100 000 are
    // delivered and no further page is asked for.
    rest_.calls.Clear();
    sim_.Command(R"({"cmd":"clear"})");
    std::string content;
    // Produces 100001 identifiers, 0 to 100000, so exactly one is over the limit and 99999 must be
    // the last one kept. The quotes are escaped because the page travels as a string inside the
    // command.
    for (int tag = 0; tag <= 100000; ++tag) {
        content += std::string(tag == 0 ? "" : ",") + "\\\"" + std::to_string(tag) + "\\\"";
    }
    // One of the 1001 answers queued above is still unused. With "replace" this page takes its
    // place instead of waiting behind it.
    sim_.Command(R"({"cmd":"answer","endpoint":"tags","replace":true,"answers":[{"status":200,"body":"{\"content\":[)" +
                 content + R"(],\"first\":true,\"totalPages\":2}"}]})");
    rest_.GetIotTags();
    const auto capped = rest_.calls.Get();
    ASSERT_EQ(capped.size(), 1u);
    // The last 12 characters are two commas and two five-digit numbers, enough to show where the
    // list was cut.
    EXPECT_EQ(capped[0].substr(capped[0].size() - 12), ",99998,99999");
    EXPECT_EQ(Requests(sim_).size(), 1u);
}

TEST_F(TNAClientRESTTest, AnExceptionDuringTheFetchRetriesAfterFiveSeconds)
{
    SetTags(sim_, {"AA", "BB"});
    // Only the first request is dropped. The retry finds no scripted answer and gets the tags set
    // above.
    Answer(sim_, "tags", R"([{"drop":true}])");
    const auto start = std::chrono::steady_clock::now();
    rest_.ScheduleGetIotTags(0);
    // The default bound of 5 seconds would run out at about the moment of the retry, so a longer
    // one is given.
    ASSERT_TRUE(WaitFor([&] { return rest_.calls.Count("tags AA,BB") == 1; }, 10s));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Leaves 100 ms of tolerance below the five seconds.
    EXPECT_GE(elapsed, 4900ms);
    const auto calls = rest_.calls.Get();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].rfind("fatal Request `GetIotTags` failed with exception:[ EXCEPTION ] CurlPP: ", 0), 0u);
    // The suffix is 15 characters long. It tells a reader of the log that this failure, unlike a
    // bad status, is tried again.
    EXPECT_EQ(calls[0].substr(calls[0].size() - 15), ". Rescheduling.");
    EXPECT_EQ(Requests(sim_).size(), 2u);
}

TEST_F(TNAClientRESTTest, ASecondScheduleReplacesThePendingOne)
{
    SetTags(sim_, {"X"});
    // Far longer than the test waits, so a fetch seen soon afterwards can only come from the
    // second schedule.
    rest_.ScheduleGetIotTags(60000);
    rest_.ScheduleGetIotTags(20);
    ASSERT_TRUE(WaitFor([&] { return rest_.calls.Count("tags X") == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Requests(sim_).size(), 1u);
    // Stopping cancels what is pending and ends the worker at once.
    rest_.ScheduleGetIotTags(0);
    rest_.StopGetIotTags();
    rest_.ScheduleGetIotTags(0);
    std::this_thread::sleep_for(100ms);
    // The fetch scheduled with delay 0 may have sent its request before the stop took effect, so
    // one request more than before is accepted as well as none.
    EXPECT_LE(Requests(sim_).size(), 2u);
}

}  // namespace
