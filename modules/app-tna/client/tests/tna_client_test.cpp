// The TNA client against the TNA service simulator: what becomes of a punch
// for each answer of the service (kept in the journal or not, and the one
// signal the person hears), the upload of the backlog, the punches waiting
// for a Socket.IO answer, and a disk that refuses to store them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestProcess.h"
#include "tarnweld/sim/TestCertificates.h"
#include "tarnweld/sim/TnaServiceSim.h"
#include "tarnweld/tna/BackupStorage.h"
#include "tarnweld/tna/TNAClient.h"
#include "tarnweld/tna/TagsListStorage.h"
#include "tarnweld/core/LogClient.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {
namespace {

namespace fs = std::filesystem;
using Testing::TemporaryDirectory;
using Testing::TnaServiceSim;

const std::string kKey = "0123456789abcdefghijklmnopqrstuv";

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

std::size_t CountFiles(const fs::path& directory)
{
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
            ++count;
        }
    }
    return count;
}

TagPunch Punch(std::uint64_t timestamp, std::uint8_t last)
{
    return TagPunch(timestamp, {0x04, 0xA1, last});
}

// Keeps every line the client logs.
class RecordingLog : public Log::ILogClient {
public:
    void Log(const std::string& message, const Log::LogLevel::ELogLevel& level) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, message});
    }
    std::size_t Count(const std::string& message)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) { return line.second == message; }));
    }
    std::size_t CountStartingWith(const std::string& start, Log::LogLevel::ELogLevel level)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) {
            return line.first == level && line.second.rfind(start, 0) == 0;
        }));
    }
    // The buzzer signals played so far, in order.
    std::vector<std::string> Signals()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> signals;
        for (const auto& line : lines_) {
            if (line.second.rfind("Buzzer signal: ", 0) == 0) {
                signals.push_back(line.second.substr(15));
            }
        }
        return signals;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<Log::LogLevel::ELogLevel, std::string>> lines_;
};

class TnaClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        backups_ = temp_.Path() / "backup";
        tags_ = temp_.Path() / "tags";
        fs::create_directories(temp_.Path() / "gpio" / "corvane:buzzer:enable");
        client_ = std::make_shared<TNAClient>(log_);
        client_->SetBusClient({});
        client_->SetGPIORoot((temp_.Path() / "gpio").string() + "/");
        client_->SetupTNARestServiceURL(sim_.BaseUrl() + "/");
        client_->SetupTNASocketIoServiceURL(sim_.BaseUrl() + "/socket.io/");
        client_->SetupStorageKey(kKey);
        client_->SetupBackupStorage(backups_.string());
        client_->SetupTagsListStoragePath(tags_.string());
        client_->SetupBackupTimerInterval(3600);  // the tests run the upload themselves
        client_->SetRequestTimeout(2);
        client_->UpdateAuthorizationToken(std::vector<std::uint8_t>{0x01, 0x02, 0x03});
    }

    void ConnectOnline(TNAClient::UsedRegistrationApi api)
    {
        client_->SetupActivityRegistrationApi(api);
        client_->Connect();
        ASSERT_TRUE(WaitFor([this] { return client_->GetMode() == TNAClient::Online; })) << "never authorized";
        ASSERT_TRUE(WaitFor([this] { return !client_->GetAllowedTags().empty(); })) << "no tag list";
    }

    void Answer(const std::string& endpoint, const std::string& answers)
    {
        sim_.Command(R"({"cmd":"answer","endpoint":")" + endpoint + R"(","answers":)" + answers + "}");
    }

    std::size_t Requests(const std::string& method, const std::string& path)
    {
        const auto answer = sim_.Command(R"({"cmd":"requests"})");
        std::size_t count = 0;
        for (const auto& request : answer["requests"].GetArray()) {
            if (method == request["method"].GetString() && path == request["path"].GetString()) {
                ++count;
            }
        }
        return count;
    }

    std::size_t Events(const std::string& name)
    {
        const auto answer = sim_.Command(R"({"cmd":"events"})");
        std::size_t count = 0;
        for (const auto& event : answer["events"].GetArray()) {
            if (name == event["event"].GetString()) {
                ++count;
            }
        }
        return count;
    }

    void TearDown() override { client_.reset(); }

    // The signals of everything handled so far, once they have played.
    std::vector<std::string> Signals()
    {
        client_->Signals().WaitIdle(std::chrono::seconds(10));
        return log_->Signals();
    }

    TemporaryDirectory temp_;
    fs::path backups_;
    fs::path tags_;
    TnaServiceSim sim_;
    std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
    std::shared_ptr<TNAClient> client_;
};

// Each answer of the service to the POST: whether the punch is kept, and
// the one signal the person hears for it.
TEST_F(TnaClientTest, RestAnswerDecidesWhetherThePunchIsBackedUp)
{
    sim_.Command(R"({"cmd":"tags","tags":["04A101"]})");
    ConnectOnline(TNAClient::Rest);
    struct SCase {
        const char* answer;
        std::size_t backups;      // files after the punch
        const char* signal;       // "" for none
        bool unreadable = false;  // registered, with one WARN line about the body
    };
    const std::vector<SCase> cases = {
        {R"({"status":201,"body":"{\"direction\":\"OUT\"}"})", 0, "Leave"},
        {R"({"status":201,"body":"{\"direction\":\"IN\"}"})", 0, "Entrance"},
        {R"({"status":404,"body":"no such tag"})", 0, "NoAccess"},  // refused: dropped after the no-access beep
        {R"({"status":503})", 1, ""},
        {R"({"status":200,"delayMs":4000})", 2, ""},  // beyond the 2 s time-out
        {R"({"drop":true})", 3, ""},                  // connection closed without an answer
        {R"({"status":422})", 3, "NoAccess"},         // refused, though without a reason text
        {R"({"status":400})", 3, "NoAccess"},
        {R"({"status":403})", 3, "NoAccess"},
        {R"({"status":204})", 3, "", true},                        // registered, no body to read
        {R"({"status":200,"body":"<html>"})", 3, "", true},        // registered, the body unreadable
        {R"({"status":401})", 4, ""},                              // the gateway's authorization, not the punch
        {R"({"status":301,"headers":{"Location":"/x"}})", 5, ""},  // redirects are not followed, once
        {R"({"status":302,"headers":{"Location":"/x"}})", 6, ""},
        {R"({"status":408})", 7, ""},
        {R"({"status":413})", 8, ""},
        {R"({"status":429})", 9, ""},
        {R"({"status":500})", 10, ""},
        {R"({"status":418})", 10, "NoAccess"},  // some other refusal
        {R"({"status":599})", 11, ""},          // a server error nobody named
    };
    std::uint64_t timestamp = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Signals();
        log_->Clear();
        Answer("activity", std::string("[") + c.answer + "]");
        client_->HandleTagScan(Punch(++timestamp, 0x01));
        EXPECT_EQ(CountFiles(backups_), c.backups);
        EXPECT_EQ(Signals(),
                  std::string(c.signal).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.signal});
        EXPECT_EQ(log_->CountStartingWith("Activity registered, but the answer could not be read", Log::LogLevel::WARN),
                  c.unreadable ? 1u : 0u);
        if (c.unreadable) {
            EXPECT_EQ(log_->CountStartingWith("", Log::LogLevel::ERROR), 0u);
        }
    }
    // One POST per punch, whatever the answer: nothing is sent again from memory.
    EXPECT_EQ(Requests("POST", "/iot/activity"), cases.size());
}

TEST_F(TnaClientTest, UploadRemovesBackupsOnlyAfterSuccess)
{
    sim_.Command(R"({"cmd":"tags","tags":["04A101"]})");
    ConnectOnline(TNAClient::Rest);
    BackupStorage storage(backups_.string(), kKey);
    for (std::uint64_t t = 1; t <= 3; ++t) {
        storage.Save(Punch(t, 0x01));
    }
    // What the operator sees before any upload.
    const auto initial = client_->Status();
    EXPECT_TRUE(initial.connected);
    EXPECT_TRUE(initial.authorized);
    EXPECT_EQ(initial.punchesWaiting, 3u);
    EXPECT_EQ(initial.lastUpload.time, 0);
    struct SCase {
        const char* answers;
        std::size_t kept;
        std::size_t puts;
        const char* result;  // the start of the last upload's result
    };
    const std::vector<SCase> cases = {
        {R"([{"status":500}])", 3, 1, "kept ("},
        {R"([{"status":401}])", 3, 1, "kept ("},  // not authorized: kept, no retry one by one
        {R"([{"status":408}])", 3, 1, "kept ("},  // temporary conditions keep every file and end the pass
        {R"([{"status":429}])", 3, 1, "kept ("},
        {R"([{"status":302,"headers":{"Location":"/x"}}])", 3, 1, "kept ("},
        {R"([{"status":403}])", 3, 1, "kept ("},  // not a verdict on a punch: nothing quarantined
        {R"([{"status":404}])", 3, 1, "kept ("},
        {R"([{"status":418}])", 3, 1, "kept ("},
        {R"([{"status":200,"delayMs":4000}])", 3, 1, "kept ("},
        {R"([{"status":204}])", 0, 1, "3 sent"},  // any 2xx is success
    };
    for (const auto& c : cases) {
        sim_.Command(R"({"cmd":"clear"})");
        Answer("scans", c.answers);
        client_->BackupHandler();
        EXPECT_EQ(CountFiles(backups_), c.kept) << c.answers;
        EXPECT_EQ(Requests("PUT", "/iot/scans"), c.puts) << c.answers;
        const auto status = client_->Status();
        EXPECT_EQ(status.punchesWaiting, c.kept) << c.answers;
        EXPECT_GT(status.lastUpload.time, 0) << c.answers;
        EXPECT_EQ(status.lastUpload.result.rfind(c.result, 0), 0u) << c.answers << ": " << status.lastUpload.result;
    }
    // Nothing left: no request at all, and the last upload stays the one shown.
    sim_.Command(R"({"cmd":"clear"})");
    client_->BackupHandler();
    EXPECT_EQ(Requests("PUT", "/iot/scans"), 0u);
    EXPECT_EQ(client_->Status().lastUpload.result, "3 sent");
    EXPECT_FALSE(fs::exists(backups_ / BackupStorage::kQuarantineDirectory));
}

TEST_F(TnaClientTest, UploadRefusedWithUnauthorizedAuthorizesAgain)
{
    sim_.Command(R"({"cmd":"tags","tags":["04A101"]})");
    ConnectOnline(TNAClient::Rest);
    BackupStorage(backups_.string(), kKey).Save(Punch(1, 0x01));
    const std::size_t authorizations = Events("authorize");
    Answer("scans", R"([{"status":401}])");
    client_->BackupHandler();
    EXPECT_EQ(CountFiles(backups_), 1u);
    EXPECT_TRUE(WaitFor([&] { return Events("authorize") > authorizations; }));
}

TEST_F(TnaClientTest, OversizedBatchIsHalvedAndARefusedHalfGoesOneByOne)
{
    sim_.Command(R"({"cmd":"tags","tags":["04A101"]})");
    ConnectOnline(TNAClient::Rest);
    BackupStorage storage(backups_.string(), kKey);
    for (std::uint64_t t = 1; t <= 4; ++t) {
        storage.Save(Punch(t, 0x01));
    }
    // All four: too large; the first two: refused; alone: taken, refused;
    // the other two: taken.
    Answer("scans", R"([{"status":413},{"status":400},{"status":200},{"status":422},{"status":200}])");
    client_->BackupHandler();
    EXPECT_EQ(Requests("PUT", "/iot/scans"), 5u);
    EXPECT_EQ(client_->Status().lastUpload.result, "3 sent, 1 refused");
    EXPECT_EQ(CountFiles(backups_), 0u);
    EXPECT_EQ(CountFiles(backups_ / BackupStorage::kQuarantineDirectory), 1u);
}

TEST_F(TnaClientTest, RefusedBatchIsRetriedOneByOneAndTheBadPunchQuarantined)
{
    sim_.Command(R"({"cmd":"tags","tags":["04A101"]})");
    ConnectOnline(TNAClient::Rest);
    BackupStorage storage(backups_.string(), kKey);
    for (std::uint64_t t = 1; t <= 3; ++t) {
        storage.Save(Punch(t, 0x01));
    }
    // The batch, then the three punches alone: the second is refused.
    Answer("scans", R"([{"status":400},{"status":200},{"status":422},{"status":201}])");
    client_->BackupHandler();
    EXPECT_EQ(Requests("PUT", "/iot/scans"), 4u);
    EXPECT_EQ(CountFiles(backups_), 0u);
    EXPECT_EQ(CountFiles(backups_ / BackupStorage::kQuarantineDirectory), 1u);
    // The next upload is not blocked by it.
    storage.Save(Punch(9, 0x01));
    client_->BackupHandler();
    EXPECT_EQ(CountFiles(backups_), 0u);
}

TEST_F(TnaClientTest, UnreadableBackupFileDoesNotStopTheUpload)
{
    sim_.Command(R"({"cmd":"tags","tags":["04A101"]})");
    ConnectOnline(TNAClient::Rest);
    BackupStorage storage(backups_.string(), kKey);
    storage.Save(Punch(1, 0x01));
    std::ofstream(backups_ / "ABCDEF", std::ios::binary) << "not a backup";
    client_->BackupHandler();
    EXPECT_EQ(CountFiles(backups_), 0u);
    EXPECT_EQ(Requests("PUT", "/iot/scans"), 1u);
}

// A "tag.scan" waits for its answer; without one it is kept, and its late
// answer releases no other punch.
TEST_F(TnaClientTest, SocketIoPunchIsHeldUntilAnswered)
{
    sim_.Command(R"({"cmd":"tags","tags":["04A101"]})");
    ConnectOnline(TNAClient::SocketIo);
    ASSERT_TRUE(WaitFor([this] { return Events("connect") == 1; }));

    // Answered: nothing kept, the entrance beep.
    client_->HandleTagScan(Punch(100, 0x01));
    EXPECT_EQ(Events("tag.scan"), 1u);
    EXPECT_EQ(CountFiles(backups_), 0u);
    EXPECT_EQ(Signals(), std::vector<std::string>{"Entrance"});

    // No answer within the 2 s time-out: kept, and its answer is owed.
    sim_.Command(R"({"cmd":"tag-scan","answer":"none"})");
    const auto start = std::chrono::steady_clock::now();
    client_->HandleTagScan(Punch(101, 0x01));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_EQ(CountFiles(backups_), 1u);
    EXPECT_EQ(client_->SocketIoAnswers().OwedAnswers(), 1u);

    // While it is owed, the next punch is not emitted (its answer could not
    // be told from the late one) but kept for the upload.
    sim_.Command(R"({"cmd":"tag-scan","answer":"processed","direction":"IN"})");
    client_->HandleTagScan(Punch(102, 0x01));
    EXPECT_EQ(Events("tag.scan"), 2u);
    EXPECT_EQ(CountFiles(backups_), 2u);

    // The late answer arrives: it pays the debt and releases nothing.
    sim_.Command(R"({"cmd":"emit","event":"tag.scan.processed","args":["{\"direction\":\"IN\"}"]})");
    ASSERT_TRUE(WaitFor([this] { return client_->SocketIoAnswers().OwedAnswers() == 0; }));
    EXPECT_EQ(CountFiles(backups_), 2u);
    client_->HandleTagScan(Punch(103, 0x01));
    EXPECT_EQ(Events("tag.scan"), 3u);
    EXPECT_EQ(CountFiles(backups_), 2u);

    // Emitted just before the connection drops: kept by the drop.
    sim_.Command(R"({"cmd":"tag-scan","answer":"none"})");
    client_->Connect();  // starts the sender's thread: Accept does not wait
    client_->Accept(Punch(104, 0x01));
    ASSERT_TRUE(WaitFor([this] { return Events("tag.scan") == 4; }));
    sim_.Command(R"({"cmd":"kill-sockets"})");
    EXPECT_TRUE(WaitFor([this] { return client_->Journal().FreshCount() == 0; }));
    EXPECT_EQ(CountFiles(backups_), 3u);
    EXPECT_TRUE(WaitFor([this] { return client_->GetMode() == TNAClient::Offline; }));
    // The kept punches go up once the connection is back.
    ASSERT_TRUE(WaitFor([this] { return client_->GetMode() == TNAClient::Online; }, std::chrono::seconds(20)));
    client_->BackupHandler();
    EXPECT_EQ(CountFiles(backups_), 0u);
}

TEST_F(TnaClientTest, AuthorizationIsRetriedEveryFiveSecondsUntilAnswered)
{
    sim_.Command(R"({"cmd":"authorize","answer":"none"})");
    client_->Connect();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([this] { return Events("authorize") == 2; }, std::chrono::seconds(15)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9500));
    EXPECT_EQ(client_->GetMode(), TNAClient::Offline);
    EXPECT_EQ(Requests("GET", "/iot/tags"), 0u);
    sim_.Command(R"({"cmd":"authorize","answer":"authorized"})");
    ASSERT_TRUE(WaitFor([this] { return client_->GetMode() == TNAClient::Online; }, std::chrono::seconds(8)));
    // Once authorized: no more attempts, and the list is fetched.
    EXPECT_TRUE(WaitFor([this] { return Requests("GET", "/iot/tags") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    EXPECT_EQ(Events("authorize"), 3u);
}

TEST_F(TnaClientTest, OfflineDecisionUsesTheListStoredInTheConfiguredDirectory)
{
    // A list saved by an earlier run in the configured directory.
    TagsListStorage(tags_.string(), kKey).Save(TagsList({"04A101"}));
    auto client = std::make_shared<TNAClient>(log_);
    client->SetBusClient({});
    client->SetGPIORoot((temp_.Path() / "gpio").string() + "/");
    client->SetupStorageKey(kKey);
    client->SetupBackupStorage(backups_.string());
    client->SetupTagsListStoragePath(tags_.string());
    EXPECT_EQ(client->GetAllowedTags(), std::vector<std::string>{"04A101"});
    // Not connected: allowed and refused tags are both backed up; the
    // refused one is told so.
    client->HandleTagScan(Punch(1, 0x01));
    client->HandleTagScan(Punch(2, 0x02));
    EXPECT_EQ(CountFiles(backups_), 2u);
    client->Signals().WaitIdle(std::chrono::seconds(5));
    EXPECT_EQ(log_->Signals(), std::vector<std::string>{"NoAccess"});
}

// Nothing can be decided about the punch yet, and the person hears so; the
// punch is kept all the same and goes up once the gateway is authorized.
TEST_F(TnaClientTest, WithoutAuthorizationOrListThePunchIsKeptWithTheNoAuthSignal)
{
    client_->HandleTagScan(Punch(1, 0x01));
    EXPECT_EQ(CountFiles(backups_), 1u);
    EXPECT_EQ(Requests("POST", "/iot/activity"), 0u);
    EXPECT_EQ(Signals(), std::vector<std::string>{"NoAuth"});
    client_->Connect();
    ASSERT_TRUE(WaitFor([this] { return client_->GetMode() == TNAClient::Online; }));
    client_->BackupHandler();
    EXPECT_EQ(CountFiles(backups_), 0u);
    EXPECT_EQ(Requests("PUT", "/iot/scans"), 1u);
}

// The punch is on disk before the service is asked, and leaves it only
// once the service has it.
TEST_F(TnaClientTest, PunchIsWrittenAheadAndRemovedOnlyWhenConfirmed)
{
    sim_.Command(R"({"cmd":"tags","tags":["04A101"]})");
    ConnectOnline(TNAClient::Rest);
    Answer("activity", R"([{"status":201,"body":"{\"direction\":\"IN\"}","delayMs":1500}])");
    client_->Accept(Punch(7, 0x01));
    EXPECT_EQ(CountFiles(backups_), 1u);  // written before Accept returned
    ASSERT_TRUE(WaitFor([this] { return Requests("POST", "/iot/activity") == 1; }));
    EXPECT_EQ(CountFiles(backups_), 1u);  // asked, not yet answered
    EXPECT_TRUE(WaitFor([this] { return CountFiles(backups_) == 0; }));

    // What an earlier run left in the directory (killed before an answer)
    // is the backlog of the next one.
    BackupStorage(backups_.string(), kKey).Save(Punch(8, 0x01));
    client_->BackupHandler();
    EXPECT_EQ(CountFiles(backups_), 0u);
}

// A disk that refuses every write: no punch is dropped, each tap gets its
// one signal, nothing loops, and the punches are stored once the disk
// takes them again.
TEST_F(TnaClientTest, FailingDiskKeepsPunchesInMemoryWithoutLooping)
{
    // The backup directory cannot be made while a file stands in its way.
    const fs::path blocked = temp_.Path() / "blocked";
    std::ofstream(blocked) << "in the way";
    auto client = std::make_shared<TNAClient>(log_);
    client->SetBusClient({});
    client->SetGPIORoot((temp_.Path() / "gpio").string() + "/");
    client->SetupStorageKey(kKey);
    client->SetupBackupStorage((blocked / "backup").string());
    client->SetupTNARestServiceURL(sim_.BaseUrl() + "/");
    client->SetupTNASocketIoServiceURL(sim_.BaseUrl() + "/socket.io/");
    client->SetupTagsListStoragePath(tags_.string());
    client->SetRequestTimeout(2);
    client->SetupBackupTimerInterval(1);
    client->UpdateAuthorizationToken(std::vector<std::uint8_t>{0x01});

    // Not authorized yet, no list: one NoAuth per tap, and no more.
    sim_.Command(R"({"cmd":"authorize","answer":"none"})");
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t t = 1; t <= 3; ++t) {
        client->Accept(Punch(t, 0x01));
    }
    client->Connect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));  // no signal holds the taps
    ASSERT_TRUE(WaitFor([&] { return client->Journal().FreshCount() == 0; }));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    client->Signals().WaitIdle(std::chrono::seconds(15));
    EXPECT_EQ(log_->Count("Buzzer signal: NoAuth"), 3u);
    EXPECT_EQ(client->Journal().HeldInMemoryCount(), 3u);
    EXPECT_EQ(Requests("POST", "/iot/activity"), 0u);

    // Online, the service failing: one POST per punch, never more.
    sim_.Command(R"({"cmd":"authorize","answer":"authorized"})");
    ASSERT_TRUE(WaitFor([&] { return client->GetMode() == TNAClient::Online; }, std::chrono::seconds(10)));
    std::string failing = "[";
    for (int i = 0; i < 30; ++i) {
        failing += std::string(i ? "," : "") + R"({"status":503})";
    }
    Answer("activity", failing + "]");
    Answer("scans", failing + "]");
    for (std::uint64_t t = 4; t <= 5; ++t) {
        client->Accept(Punch(t, 0x01));
    }
    ASSERT_TRUE(WaitFor([&] { return Requests("POST", "/iot/activity") == 2; }));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(Requests("POST", "/iot/activity"), 2u);
    // The upload backs off: at most a pass at 1 s, 2 s, 4 s, ... apart.
    EXPECT_LE(Requests("PUT", "/iot/scans"), 3u);
    EXPECT_EQ(client->Journal().HeldInMemoryCount(), 5u);

    // The disk is back: every punch is written, then uploaded.
    fs::remove(blocked);
    client->Journal().RetryWrites(PunchJournal::ERetry::Now);
    EXPECT_EQ(client->Journal().HeldInMemoryCount(), 0u);
    EXPECT_EQ(CountFiles(blocked / "backup"), 5u);
    sim_.Command(R"({"cmd":"answer","endpoint":"scans","replace":true,"answers":[{"status":200}]})");
    client->BackupHandler();
    EXPECT_EQ(CountFiles(blocked / "backup"), 0u);
    client.reset();
}

TEST_F(TnaClientTest, ServiceListIsStoredAndTheTokenIsTheBase64OfTheFrame)
{
    sim_.Command(R"({"cmd":"tags","tags":["04A101","04A102"]})");
    ConnectOnline(TNAClient::Rest);
    EXPECT_EQ(client_->GetAllowedTags(), (std::vector<std::string>{"04A101", "04A102"}));
    const auto stored = TagsListStorage(tags_.string(), kKey).Load();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->GetTags(), (std::vector<std::string>{"04A101", "04A102"}));
    const auto requests = sim_.Command(R"({"cmd":"requests"})");
    ASSERT_FALSE(requests["requests"].Empty());
    EXPECT_STREQ(requests["requests"][0]["headers"]["x-tna-gwp-btframe"].GetString(), "AQID");
}

// Over TLS, with the service verified against a CA directory: the POST, the
// Socket.IO authorization and the backup upload (its own libcurl handle) all
// use it.
TEST(TnaClientTls, RegistersAndUploadsAgainstAVerifiedService)
{
    TemporaryDirectory temp;
    const auto certificates = Testing::MakeTestCertificates(temp.Path());
    TnaServiceSim::SOptions options;
    options.tlsCert = certificates.serverCert;
    options.tlsKey = certificates.serverKey;
    TnaServiceSim sim(options);
    sim.Command(R"({"cmd":"tags","tags":["04A101"]})");
    const fs::path backups = temp.Path() / "backup";
    auto client = std::make_shared<TNAClient>();
    client->SetBusClient({});
    client->SetGPIORoot((temp.Path() / "gpio").string() + "/");
    client->SetCaPath(certificates.caDirectory);
    client->SetupTNARestServiceURL(sim.BaseUrl() + "/");
    client->SetupTNASocketIoServiceURL(sim.BaseUrl() + "/socket.io/");
    client->SetupStorageKey(kKey);
    client->SetupBackupStorage(backups.string());
    client->SetupTagsListStoragePath((temp.Path() / "tags").string());
    client->SetupBackupTimerInterval(3600);
    client->SetRequestTimeout(2);
    client->UpdateAuthorizationToken(std::vector<std::uint8_t>{0x01});
    client->Connect();
    ASSERT_TRUE(WaitFor([&] { return client->GetMode() == TNAClient::Online; }));
    ASSERT_TRUE(WaitFor([&] { return !client->GetAllowedTags().empty(); }));
    client->HandleTagScan(Punch(1, 0x01));
    BackupStorage(backups.string(), kKey).Save(Punch(2, 0x01));
    client->BackupHandler();
    EXPECT_EQ(CountFiles(backups), 0u);
    const auto answer = sim.Command(R"({"cmd":"requests"})");
    std::vector<std::string> seen;
    for (const auto& request : answer["requests"].GetArray()) {
        seen.push_back(std::string(request["method"].GetString()) + " " + request["path"].GetString());
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), "POST /iot/activity"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "PUT /iot/scans"), seen.end());
}

}  // namespace
}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
