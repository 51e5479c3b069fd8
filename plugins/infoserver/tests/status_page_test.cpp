// The status page as an operator sees it: headless Chromium loads the start
// page from a hub that runs the demo's modules on their simulators (the
// emulated PN532 reader, the secure beacon, the simulated KTR540 with
// app-securebeacon, app-tna against the TNA service simulator, di-ubus on
// the bus double) and the test reads what the page shows while a card is
// tapped and the service goes away and comes back. Screenshots of each
// stage are kept next to this program (status-page-*.png).
//
// The program moves itself into a network namespace of its own, so the
// hub's sockets and ports meet nobody else's.

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HttpPeer.h"
#include "Daemon.h"
#include "FreePort.h"
#include "HubProcess.h"
#include "tarnweld/crypto/Crypto.h"
#include "tarnweld/sim/Ktr540Simulator.h"
#include "tarnweld/sim/Pn532Emulator.h"
#include "tarnweld/sim/TnaServiceSim.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Tarnweld::Simulators::Ktr540Simulator;
using Tarnweld::Simulators::PN532::Emulator;
using Tarnweld::Simulators::PN532::TBytes;
using Tarnweld::Testing::Daemon;
using Tarnweld::Testing::FreePort;
using Tarnweld::Testing::HubProcess;
using Tarnweld::Testing::TemporaryDirectory;
using Tarnweld::Testing::TnaServiceSim;
using Clock = std::chrono::steady_clock;

const bool kPrivateNetwork = Tarnweld::Testing::EnterPrivateNetworkWithLoopback();

const char kUser[] = "operator";
const char kPassword[] = "page-test";
const char kChromium[] = "/usr/bin/chromium";
// Allowed by the simulated service; every tap uses a card of its own.
const TBytes kOnlineCard = {0x04, 0xFA, 0x01, 0x01};
const TBytes kOfflineCard = {0x04, 0xFA, 0x01, 0x02};
const char kAllowedTags[] = R"({"cmd":"tags","tags":["04FA0101","04FA0102"]})";

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(200ms);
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

std::string Hex(const TBytes& bytes, const char* format)
{
    std::string text;
    char digits[4];
    for (const auto byte : bytes) {
        std::snprintf(digits, sizeof digits, format, byte);
        text += digits;
    }
    return text;
}

// The visible text of markup: scripts, style sheets and tags dropped.
std::string VisibleText(std::string markup)
{
    for (const char* element : {"script", "style"}) {
        const std::string open = std::string("<") + element;
        const std::string close = std::string("</") + element + ">";
        for (std::size_t at = markup.find(open); at != std::string::npos; at = markup.find(open, at)) {
            const std::size_t end = markup.find(close, at);
            markup.erase(at, end == std::string::npos ? std::string::npos : end + close.size() - at);
        }
    }
    std::string text;
    bool inTag = false;
    for (const char c : markup) {
        if (c == '<') {
            inTag = true;
            text += ' ';
        } else if (c == '>') {
            inTag = false;
        } else if (!inTag) {
            text += c;
        }
    }
    std::string collapsed;
    for (const char c : text) {
        if (!(c == ' ' && (collapsed.empty() || collapsed.back() == ' '))) {
            collapsed += c;
        }
    }
    while (!collapsed.empty() && collapsed.back() == ' ') {
        collapsed.pop_back();
    }
    return collapsed;
}

// The visible text of the element that starts at the first tag carrying the
// attribute text, up to its closing tag; empty when there is none.
std::string ElementText(const std::string& dom, const std::string& attribute, const std::string& closing)
{
    const std::size_t at = dom.find(attribute);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t start = dom.find('>', at);
    const std::size_t end = dom.find(closing, start);
    if (start == std::string::npos || end == std::string::npos) {
        return {};
    }
    return VisibleText(dom.substr(start + 1, end - start - 1));
}

// The gateway of the demo, with every simulator and the hub's configuration
// in a temporary folder.
class Gateway {
public:
    Gateway() : readerLink_((dir_.Path() / "reader").string()), reader_(readerLink_), ktr540_(Ktr540Options())
    {
        ktr540_.SetAdvertisers({{{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, -60, {0x02, 0x01, 0x06}}});
        ktr540_.Start();
        sim_.Command(kAllowedTags);

        const std::string secretKey = (dir_.Path() / "secret.key").string();
        ::setenv(Tarnweld::Crypto::kSecretKeyFileVariable, secretKey.c_str(), 1);
        port_ = FreePort();
        const std::string info =
            dir_.Write("infoserver.cfg", R"({"info_server":{"port":")" + std::to_string(port_) +
                                             R"(","timeout_sec":"5","user":")" + kUser + R"(","password":")" +
                                             Tarnweld::Crypto::EncryptPassword(kPassword) + R"("}})");
        const std::string pn532 = dir_.Write(
            "di-pn532.cfg", R"({"di-pn532":{"connection_string":"pn532_uart:)" + readerLink_ +
                                R"(","application_id":"F0010203040506","select_target_loop_delay_ms":0,)"
                                R"("after_success_read_delay_ms":300,"retry_after_error_loop_delay_ms":300}})");
        const std::string masterSecret = dir_.Write("master.secret", std::string(64, 'c') + "\n");
        ::chmod(masterSecret.c_str(), 0600);
        const std::string beacon =
            dir_.Write("di-securebeacon.cfg",
                       R"({"di-secure-beacon":{"pcb_id":305441741,"uuid":"0102030405060708090a0b0c0d0e0f10",)"
                       R"("tx_power":4,"frame_generation_interval_ms":5000,"master_secret_file":")" +
                           masterSecret + R"("}})");
        const std::string ktr540 = dir_.Write(
            "di-ktr540.cfg", R"({"ktr540":{"uart":{"port":")" + (dir_.Path() / "ktr540").string() +
                                 R"("},"max_ble_devices":64,"observer":{"scan":{"parameters":{"window_ms":15,)"
                                 R"("interval_ms":20},"filters":[],"rssi_min":-90}}}})");
        const std::string appSecureBeacon =
            dir_.Write("app-securebeacon.cfg", R"({"app-secure-beacon":{"advertising_interval_ms":600}})");
        const std::string keyFile = dir_.Write("tna.key", "0123456789abcdefghijklmnopqrstuv\n");
        ::chmod(keyFile.c_str(), 0600);
        fs::create_directories(dir_.Path() / "gpio" / "corvane:buzzer:enable");
        dir_.Write("gpio/corvane:buzzer:enable/value", "0");
        const std::string tna = dir_.Write(
            "app-tna.cfg", R"({"app-tna":{"nfc_reader_device_id":"pn532-device","host":")" + sim_.BaseUrl() +
                               R"(","backup_path":")" + (dir_.Path() / "backup").string() +
                               R"(","tags_list_storage_path":")" + (dir_.Path() / "tags").string() +
                               R"(","storage_key_file":")" + keyFile + R"(","gpio_root":")" +
                               (dir_.Path() / "gpio").string() +
                               R"(/","rest_api_timeout_s":2,"backup_send_interval_s":2,"tag_debounce_time_s":4,)"
                               R"("activity_registration_api":"rest","led_name":"blue:system","bus_client":[]}})");
        std::string modules =
            R"({"module":"di-pn532.so","config":")" + pn532 + R"("},{"module":"di-securebeacon.so","config":")" +
            beacon + R"("},{"module":"di-ktr540.so","config":")" + ktr540 + R"("},{"module":"app-tna.so","config":")" +
            tna + R"("},{"module":"app-securebeacon.so","config":")" + appSecureBeacon + R"("})";
        if (StartBus()) {
            const std::string ubus = dir_.Write(
                "di-ubus.cfg",
                R"({"ubus":{"device_id":"QVH001-1","ubus":{"object_name":"tarnweld","socket":")" + BusSocket() +
                    R"("},"uci":{"states":[{"config":"network","section":"lan","config_prefix":true}],)"
                    R"("attributes":[{"config":"system","type":"system","options":["hostname"]}]},)"
                    R"("uci_commands":{"default_access":"read-only","rules":{"network":"read-write"}}}})");
            modules += R"(,{"module":"di-ubus-double.so","config":")" + ubus + R"("})";
        }
        const std::string lib = Tarnweld::Testing::LibraryDirectory();
        const std::string config =
            dir_.Write("tarnweld-core.cfg",
                       R"({"plugins":{"path":")" + lib + R"(","list":[{"plugin":"plugin-infoserver.so","config":")" +
                           info + R"("}]},"modules":{"path":")" + lib + R"(","list":[)" + modules + "]}}");
        hub_ = std::make_unique<HubProcess>(std::vector<std::string>{"-c", config});
    }

    ~Gateway()
    {
        hub_.reset();
        bus_.reset();
    }

    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    HubProcess& Hub() { return *hub_; }
    TnaServiceSim& Sim() { return sim_; }
    std::uint16_t Port() const { return port_; }
    const fs::path& Directory() const { return dir_.Path(); }

    std::size_t Authorizations() { return Count(hub_->Output(), "\tTNA client:\tauthorized.\n"); }

    // A card on the reader until the reader module has read it, then taken away.
    bool Tap(const TBytes& uid)
    {
        const std::string read = "ReaderInterfaceReadCallback UID: 0x" + Hex(uid, "%02X");
        const std::size_t before = Count(hub_->Output(), read);
        reader_.PresentCard(uid);
        const bool taken = WaitUntil([&] { return Count(hub_->Output(), read) > before; }, 10s);
        reader_.RemoveTarget();
        return taken;
    }

private:
    Ktr540Simulator::SOptions Ktr540Options() const
    {
        Ktr540Simulator::SOptions options;
        options.link = (dir_.Path() / "ktr540").string();
        options.advertisingInterval = 500ms;
        options.idleBytes = true;
        return options;
    }

    std::string BusSocket() const { return (dir_.Path() / "ubus" / "ubus.sock").string(); }

    // The project's bus double with "uci" over a small folder; the gateway
    // device "QVH001-1" comes from it.
    bool StartBus()
    {
        const fs::path bus = dir_.Path() / "ubus";
        fs::create_directories(bus / "config");
        fs::create_directories(bus / "staging");
        std::ofstream(bus / "config" / "network")
            << "config interface 'lan'\n\toption proto 'static'\n\toption ipaddr '192.168.1.1'\n";
        std::ofstream(bus / "config" / "system") << "config system\n\toption hostname 'page-gw'\n";
        bus_ = std::make_unique<Daemon>(
            std::vector<std::string>{TARNWELD_BINARY_DIR "/bin/ubus-double", "-s", BusSocket(), "-c",
                                     (bus / "config").string(), "-t", (bus / "staging").string(), "-r",
                                     (bus / "standins.record").string()},
            (bus / "bus.log").string());
        return WaitUntil([&] { return fs::exists(BusSocket()); }, 10s);
    }

    TemporaryDirectory dir_;
    std::string readerLink_;
    Emulator reader_;
    Ktr540Simulator ktr540_;
    TnaServiceSim sim_;
    std::unique_ptr<Daemon> bus_;
    std::uint16_t port_ = 0;
    std::unique_ptr<HubProcess> hub_;
};

// Headless Chromium with a profile of its own. The page's first fetch of
// "/status" completes within the virtual time budget (virtual time stands
// still while a request is pending), its next refresh comes after it.
class Browser {
public:
    explicit Browser(std::uint16_t port)
        : url_("http://" + std::string(kUser) + ":" + kPassword + "@127.0.0.1:" + std::to_string(port) + "/")
    {
    }

    // The page's DOM once its script has drawn the hub's answer.
    std::string Dom() { return Run("--dump-dom"); }

    bool Screenshot(const std::string& path)
    {
        ::unlink(path.c_str());
        Run("--window-size=1000,1500 --screenshot=" + path);
        return ::access(path.c_str(), R_OK) == 0;
    }

private:
    static constexpr int kRunBound = 60;  // seconds

    // The page's output goes to a file, not a pipe: a helper process that
    // Chromium leaves behind may hold a pipe open long after the browser
    // ended, and a reader would wait for it.
    std::string Run(const std::string& what)
    {
        // Chromium refuses to start as root without --no-sandbox; nobody else needs it.
        const std::string sandbox = ::geteuid() == 0 ? " --no-sandbox" : "";
        const fs::path output = profile_.Path() / "output";
        fs::remove(output);
        const std::string command = "timeout -k 5 " + std::to_string(kRunBound) + " " + kChromium + " --headless" +
                                    sandbox +
                                    " --disable-gpu --disable-quic --no-first-run"
                                    " --disable-background-networking --disable-component-update --disable-sync"
                                    " --hide-scrollbars --virtual-time-budget=4000 --user-data-dir=" +
                                    profile_.Path().string() + " " + what + " '" + url_ + "' </dev/null >" +
                                    output.string() + " 2>>" + (profile_.Path() / "chromium.log").string();
        const int status = std::system(command.c_str());
        if (WIFEXITED(status) && (WEXITSTATUS(status) == 124 || WEXITSTATUS(status) == 137)) {
            std::printf("[ browser  ] chromium %s did not finish within %d s and was ended\n", what.c_str(), kRunBound);
            std::fflush(stdout);
        }
        std::ifstream file(output);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    TemporaryDirectory profile_;
    std::string url_;
};

// What a person reads on the page.
struct SPage {
    std::string dom;
    std::string Reader() const { return ElementText(dom, "data-device=\"pn532-device\"", "</tr>"); }
    // The reader's states with the times they last changed.
    std::string ReaderStates() const { return ElementText(dom, "data-states=\"pn532-device\"", "</td>"); }
    std::string Service() const { return ElementText(dom, "id=\"tna-service\"", "</td>"); }
    std::string Authorized() const { return ElementText(dom, "id=\"tna-authorized\"", "</td>"); }
    std::string Waiting() const { return ElementText(dom, "id=\"tna-waiting\"", "</td>"); }
    std::string Result() const { return ElementText(dom, "id=\"tna-result\"", "</td>"); }
    std::string Upload() const { return ElementText(dom, "id=\"tna-upload\"", "</td>"); }
};

class StatusPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kPrivateNetwork) << "no private network namespace with a loopback interface";
        ASSERT_EQ(::access(kChromium, X_OK), 0) << "chromium is not installed (scripts/install-deps.sh installs it)";
    }

    // Loads the page until it shows what the condition wants, within bound;
    // the last load stays in page_ for the messages.
    bool ShowsWithin(Browser& browser, const std::function<bool(const SPage&)>& condition, std::chrono::seconds bound)
    {
        return WaitUntil(
            [&] {
                page_.dom = browser.Dom();
                return condition(page_);
            },
            bound);
    }

    static std::string ShotPath(const std::string& stage)
    {
        return std::string(STATUS_PAGE_OUTPUT_DIR) + "/status-page-" + stage + ".png";
    }

    SPage page_;
};

TEST_F(StatusPage, ShowsTheGatewayAsACardIsTappedAndTheServiceComesAndGoes)
{
    Gateway gateway;
    ASSERT_TRUE(gateway.Hub().WaitForOutput("Service started.\n", 40s)) << gateway.Hub().Output();
    ASSERT_TRUE(WaitUntil([&] { return gateway.Authorizations() >= 1; }, 60s)) << gateway.Hub().Output();
    Browser browser(gateway.Port());
    const auto dump = [this] { return "page text: " + VisibleText(page_.dom); };

    // Everything at a glance: the picture, the devices, the modules and the
    // service, reachable and authorized, with nothing waiting.
    EXPECT_TRUE(ShowsWithin(
        browser,
        [](const SPage& page) {
            return page.Service() == "online" && page.Authorized() == "yes" && page.Waiting() == "0" &&
                   page.dom.find("data-device=\"KTR540\"") != std::string::npos &&
                   page.dom.find("data-device=\"QVH001-1\"") != std::string::npos;
        },
        60s))
        << dump();
    const std::string text = VisibleText(page_.dom);
    for (const char* shown : {"Topology", "tarnweld-core", "di-pn532", "AppTNA", "Info Server", "secure_beacon"}) {
        EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << dump();
    }
    EXPECT_NE(page_.dom.find("<svg"), std::string::npos);
    EXPECT_NE(page_.dom.find("<rect"), std::string::npos) << "the topology is not drawn";
    // The plain links stay for a browser without JavaScript.
    for (const char* path : {"topology", "modules", "plugins", "devices", "channels"}) {
        const std::string link = std::string("<a href=\"/") + path + "\">" + path + "</a>";
        EXPECT_NE(page_.dom.find(link), std::string::npos) << link;
    }
    EXPECT_TRUE(browser.Screenshot(ShotPath("online")));

    // A tapped card: the reader shows up (it is reported from its first
    // read on), its states change with every read, and its identifier is
    // never shown.
    const std::string before = page_.ReaderStates();
    ASSERT_TRUE(gateway.Tap(kOnlineCard)) << gateway.Hub().Output();
    EXPECT_TRUE(ShowsWithin(
        browser,
        [&](const SPage& page) {
            return page.ReaderStates().find("uid = (hidden)") != std::string::npos && page.ReaderStates() != before;
        },
        30s))
        << "before: " << before << "\nafter: " << page_.ReaderStates();
    const std::string firstTap = page_.ReaderStates();
    EXPECT_NE(page_.Reader().find("pn532-device pn532_read"), std::string::npos) << page_.Reader();
    for (const std::string& uid : {Hex(kOnlineCard, "%02X"), Hex(kOnlineCard, "%02x "), Hex(kOnlineCard, "%02x")}) {
        EXPECT_EQ(page_.dom.find(uid), std::string::npos) << uid << " shown\n" << dump();
    }

    // The service goes away: offline, and the next punch waits in the backup.
    gateway.Sim().Kill();
    EXPECT_TRUE(ShowsWithin(
        browser, [](const SPage& page) { return page.Service() == "offline" && page.Authorized() == "no"; }, 60s))
        << dump();
    ASSERT_TRUE(gateway.Tap(kOfflineCard)) << gateway.Hub().Output();
    EXPECT_TRUE(ShowsWithin(
        browser, [&](const SPage& page) { return page.Waiting() == "1" && page.ReaderStates() != firstTap; }, 30s))
        << dump() << "\nthe reader's states after the first tap: " << firstTap;
    EXPECT_TRUE(browser.Screenshot(ShotPath("offline")));

    // The service is back: online again and the waiting punch uploaded.
    const std::size_t authorized = gateway.Authorizations();
    gateway.Sim().Start();
    gateway.Sim().Command(kAllowedTags);
    ASSERT_TRUE(WaitUntil([&] { return gateway.Authorizations() > authorized; }, 60s)) << gateway.Hub().Output();
    EXPECT_TRUE(ShowsWithin(
        browser,
        [](const SPage& page) {
            return page.Service() == "online" && page.Authorized() == "yes" && page.Waiting() == "0" &&
                   page.Result() == "1 sent";
        },
        60s))
        << dump();
    EXPECT_NE(page_.Upload().find(" UTC ("), std::string::npos) << page_.Upload();
    EXPECT_TRUE(browser.Screenshot(ShotPath("back")));
    std::printf("screenshots: %s\n", ShotPath("{online,offline,back}").c_str());

    gateway.Hub().Signal(SIGTERM);
    EXPECT_TRUE(gateway.Hub().WaitForExit(60s));
}

}  // namespace
