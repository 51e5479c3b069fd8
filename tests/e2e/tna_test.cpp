// The time-and-attendance path in a real hub: di-pn532 on the emulated
// reader, di-securebeacon for the authorization token, app-tna against the
// TNA service simulator. Taps are scripted into the emulator; the
// simulator's record of requests and events is the ground truth.

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/HubProcess.h"
#include "tarnweld/sim/Pn532Emulator.h"
#include "tarnweld/sim/TnaServiceSim.h"
#include "tarnweld/tna/BackupStorage.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Tarnweld::Simulators::PN532::Emulator;
using Tarnweld::Simulators::PN532::TBytes;
using Tarnweld::Testing::HubProcess;
using Tarnweld::Testing::TemporaryDirectory;
using Tarnweld::Testing::TnaServiceSim;
using Clock = std::chrono::steady_clock;

// The simulator listens on the loopback interface, which a new network
// namespace has down.
bool EnterPrivateNetworkWithLoopback()
{
    if (!Tarnweld::Testing::EnterPrivateNetwork()) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

const bool kPrivateNetwork = EnterPrivateNetworkWithLoopback();

const std::string kReaderId = "pn532-device";
const std::string kStorageKey = "0123456789abcdefghijklmnopqrstuv";

bool WaitUntil(const std::function<bool()>& condition, milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
    return condition();
}

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::string Line(const std::string& client, const std::string& message)
{
    return "\t" + client + ":\t" + message + "\n";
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

// One punch as the simulator received it.
struct SReceived {
    std::string tagId;
    std::uint64_t timestamp = 0;
    std::string token;
};

// The whole time-and-attendance set-up of one scenario group: files,
// emulator and simulator; hubs are started on it.
class TnaSetup {
public:
    explicit TnaSetup(const std::string& api, bool withHost = true) : emulator_((dir_.Path() / "reader").string())
    {
        fs::create_directories(dir_.Path() / "gpio" / "corvane:buzzer:enable");
        dir_.Write("gpio/corvane:buzzer:enable/value", "0");
        keyFile_ = dir_.Write("tna.key", kStorageKey + "\n");
        ::chmod(keyFile_.c_str(), 0600);
        // A fixed test master secret for the beacon.
        const std::string secret = dir_.Write("master.secret", std::string(64, 'a') + "\n");
        ::chmod(secret.c_str(), 0600);
        sim_.Command(R"({"cmd":"tags","tags":["04A1B201","04A1B202","04A1B203"]})");
        const std::string pn532 = dir_.Write(
            "di-pn532.cfg", R"({"di-pn532":{"connection_string":"pn532_uart:)" + emulator_.PortPath() +
                                R"(","application_id":"F0010203040506","select_target_loop_delay_ms":0,)"
                                R"("after_success_read_delay_ms":500,"retry_after_error_loop_delay_ms":500}})");
        const std::string beacon =
            dir_.Write("di-securebeacon.cfg",
                       R"({"di-secure-beacon":{"pcb_id":305441741,"uuid":"0102030405060708090a0b0c0d0e0f10",)"
                       R"("tx_power":7,"frame_generation_interval_ms":1000,"master_secret_file":")" +
                           secret + R"("}})");
        const std::string app = dir_.Write(
            "app-tna.cfg", R"({"app-tna":{"nfc_reader_device_id":")" + kReaderId +
                               (withHost ? R"(","host":")" + sim_.BaseUrl() : std::string()) + R"(","backup_path":")" +
                               Backups().string() + R"(","tags_list_storage_path":")" + Tags().string() +
                               R"(","storage_key_file":")" + keyFile_ + R"(","gpio_root":")" +
                               (dir_.Path() / "gpio").string() +
                               R"(/","rest_api_timeout_s":2,)"
                               R"("backup_send_interval_s":2,"tag_debounce_time_s":4,"activity_registration_api":")" +
                               api + R"("}})");
        hubConfig_ = dir_.Write("tarnweld-core.cfg",
                                R"({"modules":{"path":")" + Tarnweld::Testing::LibraryDirectory() +
                                    R"(","list":[{"module":"di-pn532.so","config":")" + pn532 +
                                    R"("},{"module":"di-securebeacon.so","config":")" + beacon +
                                    R"("},{"module":"e2e-tna-gateway.so"},{"module":"app-tna.so","config":")" + app +
                                    R"("}]}})");
    }

    fs::path Backups() const { return dir_.Path() / "backup"; }
    fs::path Tags() const { return dir_.Path() / "tags"; }
    fs::path BuzzerValue() const { return dir_.Path() / "gpio" / "corvane:buzzer:enable" / "value"; }
    TnaServiceSim& Sim() { return sim_; }
    Emulator& Reader() { return emulator_; }

    std::unique_ptr<HubProcess> StartHub()
    {
        auto hub = std::make_unique<HubProcess>(std::vector<std::string>{"-c", hubConfig_});
        EXPECT_TRUE(hub->WaitForOutput("Service started.\n", seconds(30))) << hub->Output() << hub->Errors();
        return hub;
    }

    // The gateway authorized (after the 5 s retry period) and the list fetched.
    bool WaitForAuthorized(HubProcess& hub, std::size_t times = 1)
    {
        return WaitUntil([&] { return Count(hub.Output(), Line("TNA client", "authorized.")) >= times; }, seconds(30));
    }

    // A card put on the reader until the reader module has read it, then
    // taken away.
    void Tap(HubProcess& hub, const TBytes& uid)
    {
        static const char* kDigits = "0123456789ABCDEF";
        std::string read = "ReaderInterfaceReadCallback UID: 0x";
        for (const auto byte : uid) {
            read += kDigits[byte >> 4];
            read += kDigits[byte & 0x0F];
        }
        const std::size_t before = Count(hub.Output(), read);
        emulator_.PresentCard(uid);
        EXPECT_TRUE(WaitUntil([&] { return Count(hub.Output(), read) > before; }, seconds(5))) << read;
        emulator_.RemoveTarget();
        ++tapped_;
    }

    std::vector<SReceived> Posted() { return Received("POST", "/iot/activity"); }
    std::vector<SReceived> Uploaded() { return Received("PUT", "/iot/scans"); }
    // The punches of the last PUT only.
    std::vector<SReceived> LastPut() { return Received("PUT", "/iot/scans", true); }
    std::size_t RequestCount(const std::string& method, const std::string& path)
    {
        const auto answer = sim_.Command(R"({"cmd":"requests"})");
        std::size_t count = 0;
        for (const auto& request : answer["requests"].GetArray()) {
            count += method == request["method"].GetString() && path == request["path"].GetString();
        }
        return count;
    }
    std::vector<std::string> EventTags(const std::string& name)
    {
        const auto answer = sim_.Command(R"({"cmd":"events"})");
        std::vector<std::string> tags;
        for (const auto& event : answer["events"].GetArray()) {
            if (name == event["event"].GetString() && event["args"].Size() > 0 && event["args"][0].IsObject() &&
                event["args"][0].HasMember("tagId")) {
                tags.push_back(event["args"][0]["tagId"].GetString());
            }
        }
        return tags;
    }
    std::size_t Tapped() const { return tapped_; }
    std::size_t EventCount(const std::string& name)
    {
        const auto answer = sim_.Command(R"({"cmd":"events"})");
        std::size_t count = 0;
        for (const auto& event : answer["events"].GetArray()) {
            count += name == event["event"].GetString();
        }
        return count;
    }

private:
    std::vector<SReceived> Received(const std::string& method, const std::string& path, bool lastOnly = false)
    {
        const auto answer = sim_.Command(R"({"cmd":"requests"})");
        std::vector<SReceived> punches;
        for (const auto& request : answer["requests"].GetArray()) {
            if (method != request["method"].GetString() || path != request["path"].GetString()) {
                continue;
            }
            rapidjson::Document body;
            body.Parse(request["body"].GetString());
            if (body.HasParseError() || !body.IsObject()) {
                continue;
            }
            const std::string token = request["headers"].HasMember("x-tna-gwp-btframe")
                                          ? request["headers"]["x-tna-gwp-btframe"].GetString()
                                          : "";
            if (lastOnly) {
                punches.clear();
            }
            const auto add = [&](const rapidjson::Value& punch) {
                punches.push_back({punch["tagId"].GetString(), punch["timestamp"].GetUint64(), token});
            };
            if (body.HasMember("tagScans")) {
                for (const auto& punch : body["tagScans"].GetArray()) {
                    add(punch);
                }
            } else {
                add(body);
            }
        }
        return punches;
    }

    TemporaryDirectory dir_;
    TnaServiceSim sim_;
    Emulator emulator_;
    std::string keyFile_;
    std::string hubConfig_;
    std::size_t tapped_ = 0;
};

std::string OtherFatalLines(const std::string& output)
{
    std::string lines;
    std::size_t begin = 0;
    while (begin < output.size()) {
        std::size_t end = output.find('\n', begin);
        end = end == std::string::npos ? output.size() : end;
        const std::string line = output.substr(begin, end - begin);
        if (line.find("[ FATAL ]") != std::string::npos && line.find("TNA client:\tRequest `") == std::string::npos) {
            lines += line + "\n";
        }
        begin = end + 1;
    }
    return lines;
}

void StopHub(HubProcess& hub)
{
    hub.Signal(SIGTERM);
    ASSERT_TRUE(hub.WaitForExit(seconds(60))) << hub.Output();
    EXPECT_EQ(hub.ExitStatus(), 0);
    // The client reports failed requests at FATAL itself; any other FATAL
    // line (a module's worker ending) is a fault.
    EXPECT_EQ(OtherFatalLines(hub.Output()), "") << hub.Output();
    EXPECT_EQ(hub.Errors().find("runtime error"), std::string::npos) << hub.Errors();
    EXPECT_EQ(hub.Errors().find("AddressSanitizer"), std::string::npos) << hub.Errors();
}

std::size_t Duplicates(const std::vector<SReceived>& punches)
{
    std::map<std::pair<std::string, std::uint64_t>, int> seen;
    std::size_t duplicates = 0;
    for (const auto& punch : punches) {
        duplicates += seen[{punch.tagId, punch.timestamp}]++ > 0;
    }
    return duplicates;
}

TEST(TnaApp, RestRegistrationDebounceServiceOutageAndRestart)
{
    if (!kPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace";
    }
    TnaSetup setup("rest");
    ASSERT_TRUE(setup.Reader().IsServing()) << setup.Reader().Error();
    auto hub = setup.StartHub();
    ASSERT_TRUE(setup.WaitForAuthorized(*hub)) << hub->Output();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(setup.Tags() / "tags_list.dat"); }, seconds(10))) << hub->Output();
    EXPECT_GE(setup.RequestCount("GET", "/iot/tags"), 1u);

    {
        SCOPED_TRACE("happy path: one POST with the card and the read's time, entrance beep");
        const auto before = static_cast<std::uint64_t>(std::time(nullptr));
        setup.Tap(*hub, {0x04, 0xA1, 0xB2, 0x01});
        ASSERT_TRUE(WaitUntil([&] { return setup.Posted().size() == 1; }, seconds(10))) << hub->Output();
        const auto posted = setup.Posted();
        EXPECT_EQ(posted[0].tagId, "04A1B201");
        EXPECT_GE(posted[0].timestamp, before);
        EXPECT_LE(posted[0].timestamp, before + 5);
        EXPECT_FALSE(posted[0].token.empty());
        EXPECT_TRUE(WaitUntil(
            [&] { return hub->Output().find(Line("TNA client", "Buzzer signal: Entrance")) != std::string::npos; },
            seconds(5)));
        EXPECT_TRUE(fs::exists(setup.BuzzerValue()));
        // The LED is green through the gateway device once authorized.
        EXPECT_NE(hub->Output().find("command QVH001-7 set_led green:system 255"), std::string::npos);
        setup.Sim().Command(
            R"({"cmd":"answer","endpoint":"activity","answers":[{"status":201,"body":"{\"direction\":\"OUT\"}"}]})");
        setup.Tap(*hub, {0x04, 0xA1, 0xB2, 0x02});
        EXPECT_TRUE(WaitUntil(
            [&] { return hub->Output().find(Line("TNA client", "Buzzer signal: Leave")) != std::string::npos; },
            seconds(10)));
    }
    {
        SCOPED_TRACE("debounce of 4 s: the same tag again at once is suppressed, another tag is not");
        std::this_thread::sleep_for(seconds(1));
        const std::size_t posted = setup.Posted().size();
        setup.Tap(*hub, {0x04, 0xA1, 0xB2, 0x02});  // the same tag as the last, within 4 s
        setup.Tap(*hub, {0x04, 0xA1, 0xB2, 0x03});  // another tag at once
        std::this_thread::sleep_for(seconds(5));
        setup.Tap(*hub, {0x04, 0xA1, 0xB2, 0x03});  // the same tag, 5 s later
        ASSERT_TRUE(WaitUntil([&] { return setup.Posted().size() >= posted + 2; }, seconds(10))) << hub->Output();
        std::this_thread::sleep_for(seconds(1));
        const auto all = setup.Posted();
        ASSERT_EQ(all.size(), posted + 2) << hub->Output();
        EXPECT_EQ(all[posted].tagId, "04A1B203");
        EXPECT_EQ(all[posted + 1].tagId, "04A1B203");
        EXPECT_GE(all[posted + 1].timestamp - all[posted].timestamp, 4u);
    }
    {
        SCOPED_TRACE("service failing: 503, no answer, too slow; the backups go up in one PUT");
        setup.Sim().Command(
            R"({"cmd":"answer","endpoint":"activity","answers":[{"status":503},{"drop":true},{"status":201,"delayMs":3000}]})");
        // Two refused uploads, backing off (2 s, then 4 s, then 8 s apart):
        // all three punches are kept before the third, accepted one.
        setup.Sim().Command(R"({"cmd":"answer","endpoint":"scans","answers":[{"status":503},{"status":500}]})");
        const std::size_t puts = setup.RequestCount("PUT", "/iot/scans");
        setup.Tap(*hub, {0x04, 0xA1, 0xB2, 0x01});
        setup.Tap(*hub, {0x04, 0xA1, 0xB2, 0x02});
        setup.Tap(*hub, {0x04, 0xA1, 0xB2, 0x03});
        ASSERT_TRUE(WaitUntil([&] { return setup.RequestCount("PUT", "/iot/scans") >= puts + 2; }, seconds(30)))
            << hub->Output();
        // Removed only after the service took them.
        EXPECT_EQ(CountFiles(setup.Backups()), 3u);
        ASSERT_TRUE(WaitUntil([&] { return CountFiles(setup.Backups()) == 0; }, seconds(20))) << hub->Output();
        EXPECT_EQ(setup.RequestCount("PUT", "/iot/scans"), puts + 3);
        const auto last = setup.LastPut();
        std::vector<std::string> tags;
        for (const auto& punch : last) {
            tags.push_back(punch.tagId);
        }
        std::sort(tags.begin(), tags.end());
        EXPECT_EQ(tags, (std::vector<std::string>{"04A1B201", "04A1B202", "04A1B203"}));
    }
    {
        SCOPED_TRACE("service gone, punches queued, hub stopped and started again");
        // The simulator's record starts again with its restart.
        std::vector<SReceived> posted = setup.Posted();
        std::vector<SReceived> uploaded = setup.Uploaded();
        setup.Sim().Kill();
        std::this_thread::sleep_for(milliseconds(500));
        setup.Tap(*hub, {0x04, 0xA1, 0xB2, 0x01});
        setup.Tap(*hub, {0x04, 0xA1, 0xB2, 0x02});
        setup.Tap(*hub, {0x04, 0xA1, 0xB2, 0x03});
        StopHub(*hub);
        hub.reset();
        EXPECT_EQ(CountFiles(setup.Backups()), 3u);
        setup.Sim().Start();
        setup.Sim().Command(R"({"cmd":"tags","tags":["04A1B201","04A1B202","04A1B203"]})");
        hub = setup.StartHub();
        ASSERT_TRUE(setup.WaitForAuthorized(*hub)) << hub->Output();
        ASSERT_TRUE(WaitUntil([&] { return setup.Uploaded().size() >= 3; }, seconds(15))) << hub->Output();
        ASSERT_TRUE(WaitUntil([&] { return CountFiles(setup.Backups()) == 0; }, seconds(10)));
        const auto after = setup.Uploaded();
        EXPECT_EQ(after.size(), 3u);
        uploaded.insert(uploaded.end(), after.begin(), after.end());
        std::vector<SReceived> all = posted;
        all.insert(all.end(), uploaded.begin(), uploaded.end());
        // The record holds refused requests too (503, dropped, too slow): a
        // punch that arrives again after those counts as a repeat, which
        // the service may see; a loss would be a missing punch.
        const std::size_t repeats = Duplicates(all);
        std::printf("[ counts   ] tapped %zu, registered %zu, uploaded %zu, distinct %zu, repeats %zu\n",
                    setup.Tapped(), posted.size(), uploaded.size(), all.size() - repeats, repeats);
        EXPECT_EQ(all.size() - repeats, setup.Tapped() - 1);  // one tap fell within the debounce time
    }
    StopHub(*hub);
}

TEST(TnaApp, SocketIoRegistrationHeldPunchesMalformedEventsAndRefusedUpload)
{
    if (!kPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace";
    }
    TnaSetup setup("socketio");
    ASSERT_TRUE(setup.Reader().IsServing()) << setup.Reader().Error();
    auto hub = setup.StartHub();
    ASSERT_TRUE(setup.WaitForAuthorized(*hub)) << hub->Output();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(setup.Tags() / "tags_list.dat"); }, seconds(10))) << hub->Output();
    const std::string processed = Line("TNA client", "Tag scan processed. Direction: IN");
    {
        SCOPED_TRACE("a tap becomes one tag.scan, answered with its direction");
        setup.Tap(*hub, {0x04, 0xA1, 0xB2, 0x01});
        ASSERT_TRUE(WaitUntil([&] { return Count(hub->Output(), processed) == 1; }, seconds(10))) << hub->Output();
        EXPECT_EQ(setup.EventTags("tag.scan"), std::vector<std::string>{"04A1B201"});
        EXPECT_EQ(setup.RequestCount("POST", "/iot/activity"), 0u);
    }
    {
        SCOPED_TRACE("a malformed event is logged and the client carries on");
        // Broken JSON, an argument of the wrong kind, a string that is no JSON.
        setup.Sim().Command(R"({"cmd":"raw","packet":"2[\"tag.scan.processed\","})");
        setup.Sim().Command(R"({"cmd":"raw","packet":"2[\"exception\",\"not an object\"]"})");
        setup.Sim().Command(R"({"cmd":"raw","packet":"2[\"tag.scan.processed\",\"{direction\"]"})");
        EXPECT_TRUE(WaitUntil(
            [&] {
                return hub->Output().find("Invalid 'exception' event message type: ") != std::string::npos &&
                       hub->Output().find("Unable to parse 'tag.scan.processed' event message") != std::string::npos &&
                       hub->Output().find("bad packet dropped") != std::string::npos;
            },
            seconds(5)))
            << hub->Output();
        setup.Tap(*hub, {0x04, 0xA1, 0xB2, 0x02});
        EXPECT_TRUE(WaitUntil([&] { return Count(hub->Output(), processed) == 2; }, seconds(10))) << hub->Output();
    }
    {
        SCOPED_TRACE("a tag.scan without answer when the connection drops is backed up and uploaded later");
        setup.Sim().Command(R"({"cmd":"tag-scan","answer":"none"})");
        // The first upload after the reconnection is refused with 401: kept.
        setup.Sim().Command(R"({"cmd":"answer","endpoint":"scans","answers":[{"status":401}]})");
        const std::size_t scans = setup.EventCount("tag.scan");
        setup.Tap(*hub, {0x04, 0xA1, 0xB2, 0x03});
        ASSERT_TRUE(WaitUntil([&] { return setup.EventCount("tag.scan") == scans + 1; }, seconds(10)));
        EXPECT_EQ(CountFiles(setup.Backups()), 1u);  // written before it was emitted
        setup.Sim().Command(R"({"cmd":"kill-sockets"})");
        ASSERT_TRUE(WaitUntil([&] { return CountFiles(setup.Backups()) == 1; }, seconds(5))) << hub->Output();
        setup.Sim().Command(R"({"cmd":"tag-scan","answer":"processed","direction":"IN"})");
        ASSERT_TRUE(setup.WaitForAuthorized(*hub, 2)) << hub->Output();
        ASSERT_TRUE(WaitUntil([&] { return setup.RequestCount("PUT", "/iot/scans") >= 1; }, seconds(10)));
        EXPECT_EQ(CountFiles(setup.Backups()), 1u);
        ASSERT_TRUE(WaitUntil([&] { return CountFiles(setup.Backups()) == 0; }, seconds(10))) << hub->Output();
        const auto uploaded = setup.Uploaded();
        ASSERT_EQ(uploaded.size(), 2u);  // the refused PUT and the accepted one
        EXPECT_EQ(uploaded[1].tagId, "04A1B203");
    }
    StopHub(*hub);
}

TEST(TnaApp, ConfigurationWithoutHostStopsTheModuleAndTheHubRunsOn)
{
    if (!kPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace";
    }
    TnaSetup setup("rest", false);
    auto hub = setup.StartHub();
    EXPECT_TRUE(hub->WaitForOutput(Line("AppTNA", "Unable to determine TNA service host."), seconds(10)))
        << hub->Output();
    EXPECT_TRUE(WaitUntil(
        [&] { return hub->Output().find("Entry `host` not specified in config") != std::string::npos; }, seconds(10)))
        << hub->Output();
    std::this_thread::sleep_for(seconds(1));
    EXPECT_TRUE(hub->IsRunning());
    EXPECT_EQ(setup.EventCount("connect"), 0u);
    hub->Signal(SIGTERM);
    ASSERT_TRUE(hub->WaitForExit(seconds(60))) << hub->Output();
    EXPECT_EQ(hub->ExitStatus(), 0);
}

// The hub is killed at random moments while cards are tapped and the service
// refuses every POST (so every punch goes to the backup) but takes uploads.
TEST(TnaApp, EveryBackedUpPunchArrivesAcrossKills)
{
    if (!kPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace";
    }
    TnaSetup setup("rest");
    ASSERT_TRUE(setup.Reader().IsServing()) << setup.Reader().Error();
    std::mt19937 random(std::random_device{}());
    std::set<std::pair<std::string, std::uint64_t>> onDisk;
    std::vector<SReceived> received;
    std::uint8_t next = 1;
    constexpr int kKills = 3;
    for (int round = 0; round < kKills; ++round) {
        std::string refused = "[";
        for (int i = 0; i < 20; ++i) {
            refused += std::string(i ? "," : "") + R"({"status":503})";
        }
        setup.Sim().Command(R"({"cmd":"answer","endpoint":"activity","answers":)" + refused + "]}");
        auto hub = setup.StartHub();
        ASSERT_TRUE(setup.WaitForAuthorized(*hub)) << hub->Output();
        const auto killAt = Clock::now() + milliseconds(std::uniform_int_distribution<int>(500, 4000)(random));
        while (Clock::now() < killAt) {
            setup.Tap(*hub, {0x04, 0xA1, 0xC0, next++});
        }
        hub->Signal(SIGKILL);
        ASSERT_TRUE(hub->WaitForExit(seconds(10)));
        // What the killed hub had written: it must all arrive in the end.
        Tarnweld::Applications::TNA::BackupStorage storage(setup.Backups().string(), kStorageKey);
        for (const auto& backup : storage.Load()) {
            onDisk.insert({backup.second.GetTagId(), backup.second.GetTimestamp()});
        }
        const auto posted = setup.Posted();
        const auto uploaded = setup.Uploaded();
        received.insert(received.end(), uploaded.begin(), uploaded.end());
        setup.Sim().Command(R"({"cmd":"clear"})");
        (void)posted;  // every POST was refused
    }
    // A last run with a service that takes everything.
    setup.Sim().Kill();
    setup.Sim().Start();
    auto hub = setup.StartHub();
    ASSERT_TRUE(setup.WaitForAuthorized(*hub)) << hub->Output();
    ASSERT_TRUE(WaitUntil([&] { return CountFiles(setup.Backups()) == 0; }, seconds(20))) << hub->Output();
    const auto uploaded = setup.Uploaded();
    received.insert(received.end(), uploaded.begin(), uploaded.end());
    std::set<std::pair<std::string, std::uint64_t>> arrived;
    for (const auto& punch : received) {
        arrived.insert({punch.tagId, punch.timestamp});
    }
    std::size_t missing = 0;
    for (const auto& punch : onDisk) {
        missing += arrived.count(punch) == 0;
    }
    std::printf(
        "[ counts   ] kills %d, tapped %zu, on disk after a kill %zu, uploaded %zu, distinct %zu, "
        "duplicates %zu, missing %zu\n",
        kKills, setup.Tapped(), onDisk.size(), received.size(), arrived.size(), Duplicates(received), missing);
    EXPECT_EQ(missing, 0u);
    StopHub(*hub);
}

}  // namespace
