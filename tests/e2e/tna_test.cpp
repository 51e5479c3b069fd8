// The time-and-attendance path in a real hub: di-pn532 on the emulated
// reader, di-securebeacon for the authorization token, app-tna against the
// TNA service simulator. Taps are scripted into the emulator; the
// simulator's record of requests and events is the ground truth.

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/HubProcess.h"
#include "tarnweld/sim/Pn532Emulator.h"
#include "tarnweld/sim/TnaServiceSim.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Tarnweld::Simulators::PN532::Emulator;
using Tarnweld::Simulators::PN532::TBytes;
using Tarnweld::Simulators::PN532::ToHex;
using Tarnweld::Testing::HubProcess;
using Tarnweld::Testing::TemporaryDirectory;
using Tarnweld::Testing::TnaServiceSim;
using Clock = std::chrono::steady_clock;

// The simulator listens on the loopback interface, which a new network
// namespace has down.
const bool kPrivateNetwork = Tarnweld::Testing::EnterPrivateNetworkWithLoopback();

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

std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// Counts the writes to one file as the kernel reports them (one open, write
// and close per value for a GPIO line), so that no write is missed however
// short the beep. The opens are watched too: the kernel folds an event into
// an unread one just like it, and an open always comes between two closes.
class WriteWatch {
public:
    explicit WriteWatch(const fs::path& file)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          watch_(fd_ < 0 ? -1 : ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_CLOSE_WRITE))
    {
    }
    ~WriteWatch()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    bool IsWatching() const { return watch_ >= 0; }
    // The writes since the last call.
    std::size_t Writes()
    {
        std::size_t writes = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                writes += (event->mask & IN_CLOSE_WRITE) != 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return writes;
    }

private:
    int fd_;
    int watch_;
};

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
    const std::string& KeyFile() const { return keyFile_; }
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

    // A card put on the reader until the emulator has given it to the host,
    // then taken away. The emulator's record makes the tap; the reader
    // module's log line only paces the taps, so that a card is never taken
    // away before the hub holds its read.
    void Tap(HubProcess& hub, const TBytes& uid)
    {
        const std::string logged = "ReaderInterfaceReadCallback UID: 0x" + ToHex(uid);
        const std::size_t lines = Count(hub.Output(), logged);
        const std::size_t reads = ReadsOf(uid);
        emulator_.PresentCard(uid);
        const bool read = WaitUntil([&] { return ReadsOf(uid) > reads; }, seconds(5));
        EXPECT_TRUE(read) << "the reader never selected " << ToHex(uid);
        EXPECT_TRUE(WaitUntil([&] { return Count(hub.Output(), logged) > lines; }, seconds(5))) << logged;
        emulator_.RemoveTarget();
        tapped_ += read;
    }

    // How often the emulator gave the card to the host.
    std::size_t ReadsOf(const TBytes& uid) const
    {
        const auto reads = emulator_.SelectedUids();
        return static_cast<std::size_t>(std::count(reads.begin(), reads.end(), uid));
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

    // What became of the punches at the service, by the status it answered
    // each request with: taken (2xx; a POST or an entry of an upload) or
    // refused for good (4xx on a POST, which the gateway drops by design).
    struct SFate {
        std::set<std::string> taken;
        std::set<std::string> refused;
    };
    SFate Fate()
    {
        const auto answer = sim_.Command(R"({"cmd":"requests"})");
        SFate fate;
        for (const auto& request : answer["requests"].GetArray()) {
            const std::string method = request["method"].GetString();
            const std::string path = request["path"].GetString();
            const int status = request["status"].GetInt();
            rapidjson::Document body;
            body.Parse(request["body"].GetString());
            if (body.HasParseError() || !body.IsObject()) {
                continue;
            }
            if (method == "POST" && path == "/iot/activity" && body.HasMember("tagId")) {
                if (status / 100 == 2) {
                    fate.taken.insert(body["tagId"].GetString());
                } else if (status / 100 == 4) {
                    fate.refused.insert(body["tagId"].GetString());
                }
            } else if (method == "PUT" && path == "/iot/scans" && status / 100 == 2 && body.HasMember("tagScans")) {
                for (const auto& punch : body["tagScans"].GetArray()) {
                    fate.taken.insert(punch["tagId"].GetString());
                }
            }
        }
        return fate;
    }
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
        // The buzzer's line as the hardware sees it: one beep is two writes,
        // on and off, and it ends off ("0"). A tap beeps once when its punch
        // is queued, then the service's answer is signalled.
        WriteWatch buzzer(setup.BuzzerValue());
        ASSERT_TRUE(buzzer.IsWatching());
        std::size_t writes = 0;
        const auto beeps = [&](const char* signal, std::size_t count) {
            EXPECT_TRUE(WaitUntil([&] { return hub->Output().find(Line("TNA client", signal)) != std::string::npos; },
                                  seconds(10)))
                << signal;
            EXPECT_TRUE(WaitUntil([&] { return (writes += buzzer.Writes()) >= 2 * count; }, seconds(5))) << signal;
            std::this_thread::sleep_for(milliseconds(300));
            writes += buzzer.Writes();
            EXPECT_EQ(writes, 2 * count) << signal;
            EXPECT_EQ(ReadFile(setup.BuzzerValue()), "0") << signal;
            writes = 0;
        };
        const auto before = static_cast<std::uint64_t>(std::time(nullptr));
        setup.Tap(*hub, {0x04, 0xA1, 0xB2, 0x01});
        ASSERT_TRUE(WaitUntil([&] { return setup.Posted().size() == 1; }, seconds(10))) << hub->Output();
        const auto posted = setup.Posted();
        EXPECT_EQ(posted[0].tagId, "04A1B201");
        EXPECT_GE(posted[0].timestamp, before);
        EXPECT_LE(posted[0].timestamp, before + 5);
        EXPECT_FALSE(posted[0].token.empty());
        beeps("Buzzer signal: Entrance", 1 + 1);
        // The LED is green through the gateway device once authorized.
        EXPECT_NE(hub->Output().find("command QVH001-7 set_led green:system 255"), std::string::npos);
        setup.Sim().Command(
            R"({"cmd":"answer","endpoint":"activity","answers":[{"status":201,"body":"{\"direction\":\"OUT\"}"}]})");
        setup.Tap(*hub, {0x04, 0xA1, 0xB2, 0x02});
        beeps("Buzzer signal: Leave", 1 + 2);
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

// A configuration that leaves app-tna unable to work ends the module with one
// clear line, and the hub runs on: no service host, or a storage key that
// cannot be used (no punch is then registered at all, none stored in the clear).
TEST(TnaApp, ConfigurationFaultsStopTheModuleAndTheHubRunsOn)
{
    if (!kPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace";
    }
    const struct {
        const char* name;
        bool withHost;
        mode_t keyMode;
        std::string line;
        std::string thenFatal;
    } cases[] = {
        {"no host", false, 0600, Line("AppTNA", "Unable to determine TNA service host."),
         "Entry `host` not specified in config"},
        {"key readable by others", true, 0644,
         Line("AppTNA",
              "No punch can be registered: storage key file KEY must be accessible by its owner only "
              "(mode 0600). Punches are never stored in the clear; provide the storage key file and restart "
              "the hub."),
         ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TnaSetup setup("rest", row.withHost);
        ::chmod(setup.KeyFile().c_str(), row.keyMode);
        std::string line = row.line;
        const std::size_t key = line.find("KEY");
        if (key != std::string::npos) {
            line.replace(key, 3, setup.KeyFile());
        }
        auto hub = setup.StartHub();
        EXPECT_TRUE(hub->WaitForOutput(line, seconds(10))) << hub->Output();
        if (!row.thenFatal.empty()) {
            EXPECT_TRUE(WaitUntil([&] { return hub->Output().find(row.thenFatal) != std::string::npos; }, seconds(10)))
                << hub->Output();
        }
        std::this_thread::sleep_for(seconds(1));
        EXPECT_TRUE(hub->IsRunning());
        EXPECT_EQ(setup.EventCount("connect"), 0u);
        if (row.thenFatal.empty()) {
            // Said once, as an ERROR, and nothing else ends the module.
            EXPECT_EQ(Count(hub->Output(), line), 1u) << hub->Output();
            const std::string output = hub->Output();
            const std::size_t at = output.find(line);
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(output.compare(output.rfind('\n', at) + 1, 9, "[ ERROR ]"), 0) << output;
            EXPECT_EQ(hub->Output().find("[ FATAL ]"), std::string::npos) << hub->Output();
            EXPECT_FALSE(fs::exists(setup.Backups()) && !fs::is_empty(setup.Backups()));
        }
        hub->Signal(SIGTERM);
        ASSERT_TRUE(hub->WaitForExit(seconds(60))) << hub->Output();
        EXPECT_EQ(hub->ExitStatus(), 0);
    }
}

// The random choices of the kill test: TARNWELD_TNA_SEED replays a run.
std::uint32_t KillTestSeed()
{
    const char* given = std::getenv("TARNWELD_TNA_SEED");
    if (given != nullptr && *given != '\0') {
        return static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
    }
    return std::random_device{}();
}

std::string Refusals(int count)
{
    std::string answers = "[";
    for (int i = 0; i < count; ++i) {
        answers += std::string(i ? "," : "") + R"({"status":503})";
    }
    return answers + "]";
}

// The hub is killed while cards are tapped; the service refuses every POST
// with 503, so every punch has to go through the backup, and takes the
// uploads. The taps are what the emulator gave the reader module: after each
// kill every tap not yet taken by the service must still be a file in the
// backup folder, and once a hub runs on to a service that takes everything,
// every tap must have reached it and nothing may sit in quarantine.
TEST(TnaApp, EveryTapIsAccountedForAcrossKills)
{
    if (!kPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace";
    }
    const std::uint32_t seed = KillTestSeed();
    std::printf("[ seed     ] %u (TARNWELD_TNA_SEED=%u replays the taps and the kill times)\n", seed, seed);
    std::fflush(stdout);
    std::mt19937 random(seed);
    TnaSetup setup("rest");
    ASSERT_TRUE(setup.Reader().IsServing()) << setup.Reader().Error();
    const fs::path quarantine = setup.Backups() / "quarantine";
    // What the service took or refused; its record goes with its restart.
    std::set<std::string> taken;
    std::set<std::string> refused;
    const auto collect = [&] {
        const auto fate = setup.Fate();
        taken.insert(fate.taken.begin(), fate.taken.end());
        refused.insert(fate.refused.begin(), fate.refused.end());
    };
    // The emulator's reads: every card once, with the time of its first read.
    const auto reads = [&] {
        std::map<std::string, Clock::time_point> first;
        const auto uids = setup.Reader().SelectedUids();
        const auto times = setup.Reader().SelectionTimes();
        for (std::size_t index = 0; index < uids.size() && index < times.size(); ++index) {
            first.emplace(ToHex(uids[index]), times[index]);
        }
        return first;
    };
    // A read this close before a SIGKILL may still have been in the hub's
    // memory (the reader module, the hub, app-tna's queue: app-tna keeps a
    // punch only once it has tried to send it). Such a tap is reported as
    // lost in flight, apart from the losses that fail the test.
    constexpr milliseconds kInFlight(1000);
    std::vector<Clock::time_point> kills;
    const auto inFlight = [&](Clock::time_point read) {
        for (const auto kill : kills) {
            if (kill >= read) {
                return kill - read <= kInFlight;
            }
        }
        return false;
    };
    const auto unaccounted = [&](bool withInFlight) {
        std::vector<std::string> missing;
        for (const auto& read : reads()) {
            if (taken.count(read.first) == 0 && refused.count(read.first) == 0 &&
                (withInFlight || !inFlight(read.second))) {
                missing.push_back(read.first);
            }
        }
        return missing;
    };
    std::vector<std::string> killedLogs;  // for the lines about a lost tap
    std::uint8_t next = 1;
    constexpr int kKills = 3;
    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("hub " + std::to_string(round + 1));
        setup.Sim().Command(R"({"cmd":"answer","endpoint":"activity","replace":true,"answers":)" + Refusals(100) + "}");
        auto hub = setup.StartHub();
        ASSERT_TRUE(setup.WaitForAuthorized(*hub)) << hub->Output();
        // Up to five taps, half a second apart (the reader module's pause
        // after a read), and the kill up to 600 ms after the last read: the
        // last punch may still be on its way to the backup.
        const int taps = std::uniform_int_distribution<int>(1, 5)(random);
        const int pauseMs = std::uniform_int_distribution<int>(0, 600)(random);
        for (int tap = 0; tap < taps; ++tap) {
            setup.Tap(*hub, {0x04, 0xA1, 0xC0, next++});
        }
        std::this_thread::sleep_for(milliseconds(pauseMs));
        hub->Signal(SIGKILL);
        kills.push_back(Clock::now());
        const auto times = setup.Reader().SelectionTimes();
        const long lastRead =
            times.empty()
                ? -1
                : static_cast<long>(std::chrono::duration_cast<milliseconds>(kills.back() - times.back()).count());
        ASSERT_TRUE(hub->WaitForExit(seconds(10)));
        EXPECT_EQ(OtherFatalLines(hub->Output()), "") << hub->Output();
        killedLogs.push_back(hub->Output());
        collect();
        // Nothing but the backup folder holds a punch across a kill. A file
        // may also hold a punch the service took just before the kill, so
        // the folder can only be short, never tell which punch it lacks.
        const std::size_t notTaken = unaccounted(false).size();
        const std::size_t files = CountFiles(setup.Backups());
        std::printf(
            "[ kill %d   ] %d taps, the last read %ld ms before the kill; tapped so far %zu, taken %zu, "
            "refused %zu, backup files %zu, quarantined %zu\n",
            round + 1, taps, lastRead, reads().size(), taken.size(), refused.size(), files, CountFiles(quarantine));
        std::fflush(stdout);
        EXPECT_GE(files, notTaken) << notTaken << " taps are neither at the service nor in the backup folder";
    }
    // A last hub, to a service that takes everything.
    collect();
    setup.Sim().Kill();
    setup.Sim().Start();
    auto hub = setup.StartHub();
    ASSERT_TRUE(setup.WaitForAuthorized(*hub)) << hub->Output();
    const bool drained = WaitUntil([&] { return CountFiles(setup.Backups()) == 0; }, seconds(20));
    collect();
    const auto tapped = reads();
    const auto missing = unaccounted(false);
    const auto missingWithInFlight = unaccounted(true);
    std::string lost;
    for (const auto& tag : missingWithInFlight) {
        // When the card was read, against the kill that followed it.
        const auto read = tapped.at(tag);
        std::size_t kill = 0;
        while (kill + 1 < kills.size() && kills[kill] < read) {
            ++kill;
        }
        lost += std::string(inFlight(read) ? "  lost in flight " : "  lost ") + tag + ": read " +
                std::to_string(std::chrono::duration_cast<milliseconds>(kills[kill] - read).count()) +
                " ms before kill " + std::to_string(kill + 1) + "; the killed hub's last words on it:\n";
        std::istringstream log(killedLogs.at(kill));
        for (std::string line; std::getline(log, line);) {
            if (line.find(tag) != std::string::npos) {
                lost += "    " + line + "\n";
            }
        }
    }
    std::printf(
        "[ counts   ] seed %u, kills %d, tapped %zu, taken by the service %zu, refused %zu, "
        "backup files left %zu, quarantined %zu, lost %zu, lost in flight at a kill %zu\n%s",
        seed, kKills, tapped.size(), taken.size(), refused.size(), CountFiles(setup.Backups()), CountFiles(quarantine),
        missing.size(), missingWithInFlight.size() - missing.size(), lost.c_str());
    std::fflush(stdout);
    EXPECT_GE(tapped.size(), static_cast<std::size_t>(kKills));
    EXPECT_TRUE(drained) << CountFiles(setup.Backups()) << " backup files never uploaded\n" << hub->Output();
    EXPECT_EQ(CountFiles(quarantine), 0u);
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << tapped.size()
                                 << " taps never reached the service (seed " << seed << "):\n"
                                 << lost;
    StopHub(*hub);
}

}  // namespace
