// The TNA client against the TNA service simulator: what becomes of a punch
// for each answer of the service, the upload of backups and the punches
// held for a Socket.IO answer.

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

class TnaClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        backups_ = temp_.Path() / "backup";
        tags_ = temp_.Path() / "tags";
        fs::create_directories(temp_.Path() / "gpio" / "corvane:buzzer:enable");
        client_ = std::make_shared<TNAClient>();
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

    void TearDown() override
    {
        client_.reset();
    }

    TemporaryDirectory temp_;
    fs::path backups_;
    fs::path tags_;
    TnaServiceSim sim_;
    std::shared_ptr<TNAClient> client_;
};

// Each answer of the service to the POST, and whether the punch is kept.
TEST_F(TnaClientTest, RestAnswerDecidesWhetherThePunchIsBackedUp)
{
    sim_.Command(R"({"cmd":"tags","tags":["04A101"]})");
    ConnectOnline(TNAClient::Rest);
    struct SCase {
        const char* answer;
        std::size_t backups;  // files after the punch
    };
    const std::vector<SCase> cases = {
        {R"({"status":201,"body":"{\"direction\":\"OUT\"}"})", 0},
        {R"({"status":404,"body":"no such tag"})", 0},  // refused: dropped after the no-access beep
        {R"({"status":503})", 1},
        {R"({"status":200,"delayMs":4000})", 2},  // beyond the 2 s time-out
        {R"({"drop":true})", 3},                  // connection closed without an answer
        {R"({"status":422})", 3},                 // refused, though without a reason text
        {R"({"status":400})", 3},
        {R"({"status":403})", 3},
        {R"({"status":204})", 3},                              // registered, no body to read
        {R"({"status":200,"body":"<html>"})", 3},              // registered, the body unreadable
        {R"({"status":401})", 4},                              // the gateway's authorization, not the punch
        {R"({"status":301,"headers":{"Location":"/x"}})", 5},  // redirects are not followed, once
        {R"({"status":302,"headers":{"Location":"/x"}})", 6},
        {R"({"status":408})", 7},
        {R"({"status":413})", 8},
        {R"({"status":429})", 9},
        {R"({"status":500})", 10},
        {R"({"status":418})", 10},  // some other refusal
        {R"({"status":599})", 11},  // a server error nobody named
    };
    std::uint64_t timestamp = 1000;
    for (const auto& c : cases) {
        Answer("activity", std::string("[") + c.answer + "]");
        client_->HandleTagScan(Punch(++timestamp, 0x01));
        EXPECT_EQ(CountFiles(backups_), c.backups) << c.answer;
    }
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
    struct SCase {
        const char* answers;
        std::size_t kept;
        std::size_t puts;
    };
    const std::vector<SCase> cases = {
        {R"([{"status":500}])", 3, 1},
        {R"([{"status":401}])", 3, 1},  // not authorized: kept, no retry one by one
        {R"([{"status":408}])", 3, 1},  // temporary conditions keep every file and end the pass
        {R"([{"status":429}])", 3, 1},
        {R"([{"status":302,"headers":{"Location":"/x"}}])", 3, 1},
        {R"([{"status":403}])", 3, 1},  // not a verdict on a punch: nothing quarantined
        {R"([{"status":404}])", 3, 1},
        {R"([{"status":418}])", 3, 1},
        {R"([{"status":200,"delayMs":4000}])", 3, 1},
        {R"([{"status":204}])", 0, 1},  // any 2xx is success
    };
    for (const auto& c : cases) {
        sim_.Command(R"({"cmd":"clear"})");
        Answer("scans", c.answers);
        client_->BackupHandler();
        EXPECT_EQ(CountFiles(backups_), c.kept) << c.answers;
        EXPECT_EQ(Requests("PUT", "/iot/scans"), c.puts) << c.answers;
    }
    // Nothing left: no request at all.
    sim_.Command(R"({"cmd":"clear"})");
    client_->BackupHandler();
    EXPECT_EQ(Requests("PUT", "/iot/scans"), 0u);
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

// A "tag.scan" is held until its answer; without one it is backed up.
TEST_F(TnaClientTest, SocketIoPunchIsHeldUntilAnswered)
{
    sim_.Command(R"({"cmd":"tags","tags":["04A101"]})");
    ConnectOnline(TNAClient::SocketIo);

    // Answered: nothing kept.
    client_->HandleTagScan(Punch(100, 0x01));
    ASSERT_TRUE(WaitFor([this] { return Events("tag.scan") == 1; }));
    ASSERT_TRUE(WaitFor([this] { return client_->GetHeldTagScanCount() == 0; }));
    client_->ExpireHeldTagScans();
    client_->BackupHeldTagScans();
    EXPECT_EQ(CountFiles(backups_), 0u);

    // No answer within the 2 s time-out: backed up.
    sim_.Command(R"({"cmd":"tag-scan","answer":"none"})");
    client_->HandleTagScan(Punch(101, 0x01));
    EXPECT_EQ(client_->GetHeldTagScanCount(), 1u);
    client_->ExpireHeldTagScans();
    EXPECT_EQ(CountFiles(backups_), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    client_->ExpireHeldTagScans();
    EXPECT_EQ(CountFiles(backups_), 1u);

    // Emitted just before the connection drops: backed up by the drop.
    client_->HandleTagScan(Punch(102, 0x01));
    ASSERT_TRUE(WaitFor([this] { return Events("tag.scan") == 3; }));
    sim_.Command(R"({"cmd":"kill-sockets"})");
    EXPECT_TRUE(WaitFor([this] { return CountFiles(backups_) == 2; }));
    EXPECT_TRUE(WaitFor([this] { return client_->GetMode() == TNAClient::Offline; }));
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
    auto client = std::make_shared<TNAClient>();
    client->SetGPIORoot((temp_.Path() / "gpio").string() + "/");
    client->SetupStorageKey(kKey);
    client->SetupBackupStorage(backups_.string());
    client->SetupTagsListStoragePath(tags_.string());
    EXPECT_EQ(client->GetAllowedTags(), std::vector<std::string>{"04A101"});
    // Not connected: allowed and refused tags are both backed up.
    client->HandleTagScan(Punch(1, 0x01));
    client->HandleTagScan(Punch(2, 0x02));
    EXPECT_EQ(CountFiles(backups_), 2u);
}

TEST_F(TnaClientTest, WithoutAuthorizationOrListThePunchIsDropped)
{
    client_->HandleTagScan(Punch(1, 0x01));
    EXPECT_EQ(CountFiles(backups_), 0u);
    EXPECT_EQ(Requests("POST", "/iot/activity"), 0u);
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
