// No punch lost, whatever the service answers, counted from the tap.
//
// A real hub runs di-pn532 on the emulated reader, di-securebeacon for the
// token, di-ubus-double as the gateway device on the project's bus double,
// and app-tna against the TNA service simulator over TLS. Every case lays
// cards on the emulated reader (the taps) and reads what the simulator
// recorded on disk, with the status it answered (the arrivals). Nothing is
// read from the product's own storage. For every case one line is printed:
// taps, arrived, refused by the service (as designed), duplicates, lost; a
// tap that neither arrived nor was refused by the service fails the test.
//
// The program moves itself into a network namespace of its own (private
// abstract sockets and ports) and a mount namespace of its own (a small tmpfs
// for the backup directory).

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include "support/HubProcess.h"
#include "tarnweld/sim/Pn532Emulator.h"
#include "tarnweld/sim/TestCertificates.h"
#include "tarnweld/sim/TnaServiceSim.h"
#include "tna/LedgerSupport.h"

namespace {

using namespace TnaLedger;
using Tarnweld::Simulators::PN532::Emulator;
using Tarnweld::Simulators::PN532::TBytes;
using Tarnweld::Testing::HubProcess;
using Tarnweld::Testing::TemporaryDirectory;
using Tarnweld::Testing::TnaServiceSim;

const bool kPrivateNetwork = Tarnweld::Testing::EnterPrivateNetworkWithLoopback();
const bool kPrivateMounts =
    kPrivateNetwork && ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;

const std::string kStorageKey = "0123456789abcdefghijklmnopqrstuv";
constexpr std::size_t kBackupFsBytes = 256 * 1024;
// The tags the service allows (for the offline decisions): cards whose
// third UID byte is 0xA0.
const std::vector<std::string> kAllowed = {"04C1A001", "04C1A002", "04C2A001", "04C2A002", "04C3A001"};

std::string Hex(const TBytes& bytes)
{
    static const char* kDigits = "0123456789ABCDEF";
    std::string text;
    for (const auto byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// One gateway: files, emulator, simulator, bus double; hubs are started on it.
class Gateway {
public:
    Gateway(const std::string& api, std::uint8_t series)
        : series_(series),
          certificates_(Tarnweld::Testing::MakeTestCertificates(dir_.Path())),
          emulator_((dir_.Path() / "reader").string()),
          gpio_(dir_.Path() / "gpio"),
          bus_(dir_.Path() / "bus")
    {
        TnaServiceSim::SOptions options;
        options.tlsCert = certificates_.serverCert;
        options.tlsKey = certificates_.serverKey;
        options.recordFile = (dir_.Path() / "service.record").string();
        sim_ = std::make_unique<TnaServiceSim>(options);
        SetAllowedTags();
        fs::create_directories(BackupFs());
        backupFsMounted_ =
            kPrivateMounts && ::mount("tmpfs", BackupFs().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                                      ("size=" + std::to_string(kBackupFsBytes) + ",mode=0700").c_str()) == 0;
        const std::string keyFile = dir_.Write("tna.key", kStorageKey + "\n");
        ::chmod(keyFile.c_str(), 0600);
        const std::string secret = dir_.Write("master.secret", std::string(64, 'c') + "\n");
        ::chmod(secret.c_str(), 0600);
        const std::string pn532 = dir_.Write(
            "di-pn532.cfg", R"({"di-pn532":{"connection_string":"pn532_uart:)" + emulator_.PortPath() +
                                R"(","application_id":"F0010203040506","select_target_loop_delay_ms":0,)"
                                R"("after_success_read_delay_ms":500,"retry_after_error_loop_delay_ms":500}})");
        const std::string beacon =
            dir_.Write("di-securebeacon.cfg",
                       R"({"di-secure-beacon":{"pcb_id":305441741,"uuid":"0102030405060708090a0b0c0d0e0f10",)"
                       R"("tx_power":7,"frame_generation_interval_ms":1000,"master_secret_file":")" +
                           secret + R"("}})");
        const std::string ubus =
            dir_.Write("di-ubus.cfg",
                       R"({"ubus":{"device_id":"QVH001-1","ubus":{"object_name":"tarnweld","reconnect_period":300,)"
                       R"("socket":")" +
                           bus_.Socket() +
                           R"("},"uci":{"states":[],"attributes":[{"config":"system","type":"system",)"
                           R"("options":["hostname"]}]},"uci_commands":{"default_access":"read-only","rules":{}}}})");
        const std::string app = dir_.Write(
            "app-tna.cfg",
            R"({"app-tna":{"nfc_reader_device_id":"pn532-device","host":")" + sim_->BaseUrl() + R"(","ca_path":")" +
                certificates_.caDirectory + R"(","backup_path":")" + Backups().string() +
                R"(","tags_list_storage_path":")" + (dir_.Path() / "tags").string() + R"(","storage_key_file":")" +
                keyFile + R"(","gpio_root":")" + gpio_.Root() +
                R"(","rest_api_timeout_s":2,"backup_send_interval_s":1,"tag_debounce_time_s":4,)"
                R"("activity_registration_api":")" +
                api + R"(","bus_client":[")" + BusDouble::kProgram + R"(","-s",")" + bus_.Socket() + R"("]}})");
        hubConfig_ = dir_.Write("tarnweld-core.cfg", R"({"modules":{"path":")" + Tarnweld::Testing::LibraryDirectory() +
                                                         R"(","list":[{"module":"di-pn532.so","config":")" + pn532 +
                                                         R"("},{"module":"di-securebeacon.so","config":")" + beacon +
                                                         R"("},{"module":"di-ubus-double.so","config":")" + ubus +
                                                         R"("},{"module":"app-tna.so","config":")" + app + R"("}]}})");
    }

    ~Gateway()
    {
        hub_.reset();
        if (backupFsMounted_) {
            ::umount2(BackupFs().c_str(), MNT_DETACH);
        }
    }

    bool Ready() { return emulator_.IsServing() && bus_.WaitReady(); }
    TnaServiceSim& Sim() { return *sim_; }
    HubProcess& Hub() { return *hub_; }
    GpioFifo& Gpio() { return gpio_; }
    BusDouble& Bus() { return bus_; }
    fs::path BackupFs() const { return dir_.Path() / "backup-fs"; }
    fs::path Backups() const { return BackupFs() / "backup"; }
    bool BackupFsMounted() const { return backupFsMounted_; }
    const Tarnweld::Testing::STestCertificates& Certificates() const { return certificates_; }

    void SetAllowedTags()
    {
        std::string json = R"({"cmd":"tags","tags":[)";
        for (std::size_t i = 0; i < kAllowed.size(); ++i) {
            json += (i ? ",\"" : "\"") + kAllowed[i] + "\"";
        }
        sim_->Command(json + "]}");
    }

    void StartHub()
    {
        hub_ = std::make_unique<HubProcess>(std::vector<std::string>{"-c", hubConfig_});
        ASSERT_TRUE(hub_->WaitForOutput("Service started.\n", seconds(40))) << hub_->Output() << hub_->Errors();
    }

    bool WaitForAuthorized(std::size_t times)
    {
        return WaitUntil([&] { return Count(hub_->Output(), "\tTNA client:\tauthorized.\n") >= times; }, seconds(40));
    }
    std::size_t Authorizations() { return Count(hub_->Output(), "\tTNA client:\tauthorized.\n"); }

    // Ends the hub by SIGTERM and checks it stopped cleanly.
    void StopHub()
    {
        hub_->Signal(SIGTERM);
        ASSERT_TRUE(hub_->WaitForExit(seconds(60))) << hub_->Output();
        EXPECT_EQ(hub_->ExitStatus(), 0) << hub_->Output();
    }

    void KillHub()
    {
        hub_->Signal(SIGKILL);
        ASSERT_TRUE(hub_->WaitForExit(seconds(10)));
    }

    // A card laid on the reader until the reader module has read it, then
    // taken away: the tap. A card of the allowed series when allowed is set.
    std::string Tap(bool allowed = false)
    {
        const TBytes uid = {0x04, static_cast<std::uint8_t>(0xC0 | series_),
                            static_cast<std::uint8_t>(allowed ? 0xA0 : next_ >> 8),
                            static_cast<std::uint8_t>(allowed ? nextAllowed_++ : next_ & 0xFF)};
        if (!allowed) {
            ++next_;
        }
        const std::string read = "ReaderInterfaceReadCallback UID: 0x" + Hex(uid);
        const std::size_t before = Count(hub_->Output(), read);
        emulator_.PresentCard(uid);
        EXPECT_TRUE(WaitUntil([&] { return Count(hub_->Output(), read) > before; }, seconds(10))) << read;
        emulator_.RemoveTarget();
        taps_.push_back(Hex(uid));
        return Hex(uid);
    }

    const std::vector<std::string>& Taps() const { return taps_; }
    std::map<std::string, SOutcome> Outcomes()
    {
        return TnaLedger::Outcomes(ReadRecord(dir_.Path() / "service.record"));
    }
    std::size_t PutCount()
    {
        const auto records = ReadRecord(dir_.Path() / "service.record");
        return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const SRecord& record) {
            return record.kind == "request" && record.method == "PUT";
        }));
    }

    // Until each tag arrived or was refused.
    bool WaitSettled(const std::vector<std::string>& tags, milliseconds bound)
    {
        return WaitUntil(
            [&] {
                const auto outcomes = Outcomes();
                return std::all_of(tags.begin(), tags.end(), [&](const std::string& tag) {
                    const auto found = outcomes.find(tag);
                    return found != outcomes.end() && (found->second.arrivals > 0 || found->second.refused);
                });
            },
            bound);
    }

    // The ledger line of these taps, printed; false when one was lost.
    bool Ledger(const std::string& name, const std::vector<std::string>& taps)
    {
        const SLedgerLine line = Account(taps, Outcomes());
        PrintLedgerLine(name, line);
        return line.lost.empty();
    }

    // A case whose line is printed at the end, when every later upload (and
    // so every duplicate) has had its chance.
    void Case(const std::string& name, const std::vector<std::string>& taps)
    {
        EXPECT_TRUE(WaitSettled(taps, seconds(30))) << name << "\n" << hub_->Output();
        cases_.emplace_back(name, taps);
    }
    // Every case's line and the total; false when a tap was lost.
    bool PrintLedger(const std::string& total)
    {
        bool ok = true;
        std::vector<std::string> all;
        for (const auto& [name, taps] : cases_) {
            ok = Ledger(name, taps) && ok;
            all.insert(all.end(), taps.begin(), taps.end());
        }
        return Ledger(total, all) && ok;
    }

    // Every queued answer of the simulator dropped.
    void ResetAnswers()
    {
        for (const char* endpoint : {"activity", "scans"}) {
            sim_->Command(std::string(R"({"cmd":"answer","endpoint":")") + endpoint +
                          R"(","replace":true,"answers":[]})");
        }
        sim_->Command(R"({"cmd":"tag-scan","answer":"processed","direction":"IN"})");
    }

private:
    TemporaryDirectory dir_;
    std::uint8_t series_;
    Tarnweld::Testing::STestCertificates certificates_;
    Emulator emulator_;
    GpioFifo gpio_;
    BusDouble bus_;
    std::unique_ptr<TnaServiceSim> sim_;
    bool backupFsMounted_ = false;
    std::string hubConfig_;
    std::unique_ptr<HubProcess> hub_;
    std::uint16_t next_ = 1;
    std::uint8_t nextAllowed_ = 1;
    std::vector<std::string> taps_;
    std::vector<std::pair<std::string, std::vector<std::string>>> cases_;
};

std::string Answers(const std::string& answer, int times)
{
    std::string answers = "[";
    for (int i = 0; i < times; ++i) {
        answers += (i ? "," : "") + answer;
    }
    return answers + "]";
}

void Script(TnaServiceSim& sim, const std::string& endpoint, const std::string& answers)
{
    sim.Command(R"({"cmd":"answer","endpoint":")" + endpoint + R"(","replace":true,"answers":)" + answers + "}");
}

// One answer of the service per case: the answer to the punch's first
// request, then the same to its first upload, then the service recovers.
// Beeps: 'S' short, 'L' long; the tap's own short beep first.
struct SStatusCase {
    const char* name;
    const char* answer;  // a simulator answer object
    const char* beeps;   // REST: the tap's beep, then its outcome's signal
};

const SStatusCase kStatusCases[] = {
    {"200", R"({"status":200,"body":"{\"direction\":\"IN\"}"})", "SS"},
    {"201 OUT", R"({"status":201,"body":"{\"direction\":\"OUT\"}"})", "SSS"},
    {"204", R"({"status":204})", "S"},
    {"301", R"({"status":301,"headers":{"Location":"/elsewhere"}})", "S"},
    {"302", R"({"status":302,"headers":{"Location":"/elsewhere"}})", "S"},
    {"400", R"({"status":400})", "SL"},
    {"401", R"({"status":401})", "S"},
    {"403", R"({"status":403})", "SL"},
    {"404", R"({"status":404})", "SL"},
    {"408", R"({"status":408})", "S"},
    {"413", R"({"status":413})", "S"},
    {"422", R"({"status":422})", "SL"},
    {"429", R"({"status":429})", "S"},
    {"500", R"({"status":500})", "S"},
    {"503", R"({"status":503})", "S"},
    {"time-out", R"({"status":201,"body":"{\"direction\":\"IN\"}","delayMs":3000})", "S"},
    {"dropped connection", R"({"drop":true})", "S"},
};

// The beeps since the time, once the buzzer has been quiet for a second.
std::string BeepsOf(Gateway& gateway, Clock::time_point since)
{
    WaitUntil([&] { return gateway.Gpio().QuietFor(milliseconds(1200)); }, seconds(15));
    return gateway.Gpio().BeepsSince(since);
}

// The service down, or serving a certificate the gateway does not trust,
// while cards are tapped (one allowed, one not); then back.
void ServiceAway(Gateway& gateway, const std::string& name, bool tls)
{
    const std::size_t authorized = gateway.Authorizations();
    gateway.Sim().Kill();
    if (tls) {
        gateway.Sim().SetCertificate(gateway.Certificates().otherServerCert, gateway.Certificates().otherServerKey);
        gateway.Sim().Start();
    }
    std::this_thread::sleep_for(seconds(2));
    // Offline: the allowed list decides what the person hears.
    const auto since = Clock::now();
    const std::vector<std::string> taps = {gateway.Tap(true), gateway.Tap()};
    EXPECT_EQ(BeepsOf(gateway, since), "SSL");  // two taps; the second not on the list
    if (tls) {
        gateway.Sim().Kill();
        gateway.Sim().SetCertificate(gateway.Certificates().serverCert, gateway.Certificates().serverKey);
    }
    gateway.Sim().Start();
    gateway.SetAllowedTags();
    EXPECT_TRUE(gateway.WaitForAuthorized(authorized + 1)) << gateway.Hub().Output();
    gateway.Case(name, taps);
}

// One tap whose answer is scripted by the command; the beeps heard for it.
void AnswerCase(Gateway& gateway, const std::string& name, const std::string& beeps)
{
    const auto since = Clock::now();
    const std::vector<std::string> taps = {gateway.Tap()};
    gateway.Case(name, taps);
    EXPECT_EQ(BeepsOf(gateway, since), beeps) << name;
}

// Every answer of the table for one registration interface, then a full
// backup file system and the service away; the buzzer heard on the GPIO file
// and the LEDs off at the gateway device at the stop, in the same run.
void EveryAnswer(const std::string& api, std::uint8_t series)
{
    Gateway gateway(api, series);
    ASSERT_TRUE(gateway.Ready());
    gateway.StartHub();
    {
        // Before any authorization and without a list nothing can be
        // decided: the punch is kept, and the person hears NoAuth.
        const auto since = Clock::now();
        const std::vector<std::string> taps = {gateway.Tap()};
        EXPECT_EQ(BeepsOf(gateway, since), "SLL");
        ASSERT_TRUE(gateway.WaitForAuthorized(1)) << gateway.Hub().Output();
        gateway.Case(api + " before authorization", taps);
    }
    // The LED is green at the gateway device once authorized.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto calls = gateway.Bus().LedCalls();
            return std::find(calls.begin(), calls.end(), R"({"led":"green:system","value":255})") != calls.end();
        },
        seconds(10)));

    if (api == "socketio") {
        // The answers to "tag.scan" itself, before any of them is owed.
        const struct {
            const char* name;
            const char* command;
            const char* beeps;
        } answers[] = {
            {"tag.scan.processed IN", R"({"cmd":"tag-scan","answer":"processed","direction":"IN"})", "SS"},
            {"tag.scan.processed OUT", R"({"cmd":"tag-scan","answer":"processed","direction":"OUT"})", "SSS"},
            {"tag.scan.error", R"({"cmd":"tag-scan","answer":"error"})", "SL"},
        };
        for (const auto& answer : answers) {
            gateway.Sim().Command(answer.command);
            AnswerCase(gateway, api + " " + answer.name, answer.beeps);
        }
        // A connection dropped while the scan waits for its answer.
        gateway.Sim().Command(R"({"cmd":"tag-scan","answer":"none"})");
        const std::size_t authorized = gateway.Authorizations();
        const std::vector<std::string> taps = {gateway.Tap()};
        std::this_thread::sleep_for(milliseconds(500));
        gateway.Sim().Command(R"({"cmd":"kill-sockets"})");
        gateway.ResetAnswers();
        EXPECT_TRUE(gateway.WaitForAuthorized(authorized + 1));
        gateway.Case(api + " connection dropped while waiting", taps);
    }

    for (const auto& c : kStatusCases) {
        SCOPED_TRACE(c.name);
        gateway.ResetAnswers();
        if (api == "rest") {
            Script(gateway.Sim(), "activity", std::string("[") + c.answer + "]");
        } else {
            // Socket.IO: the scan gets no answer in time (after the first,
            // its answer is owed and the punch is not emitted at all), and
            // the upload that carries the punch gets the case's answer.
            gateway.Sim().Command(R"({"cmd":"tag-scan","answer":"none"})");
        }
        Script(gateway.Sim(), "scans", std::string("[") + c.answer + "]");
        AnswerCase(gateway, api + " " + c.name, api == "rest" ? c.beeps : "S");
    }
    gateway.ResetAnswers();

    ServiceAway(gateway, api + " refused connection", false);
    ServiceAway(gateway, api + " TLS failure", true);

    if (gateway.BackupFsMounted()) {
        // A full backup file system while the service fails: the punch is
        // held in memory and uploaded from there once the service recovers.
        const fs::path filler = gateway.BackupFs() / "filler";
        {
            std::ofstream fill(filler, std::ios::binary);
            const std::string block(4096, 'x');
            for (std::size_t written = 0; written < 2 * kBackupFsBytes && fill.write(block.data(), block.size());
                 written += block.size()) {
            }
        }
        if (api == "rest") {
            Script(gateway.Sim(), "activity", R"([{"status":503},{"status":503}])");
        } else {
            gateway.Sim().Command(R"({"cmd":"tag-scan","answer":"none"})");
        }
        Script(gateway.Sim(), "scans", R"([{"status":503}])");
        const std::vector<std::string> taps = {gateway.Tap(), gateway.Tap()};
        gateway.Case(api + " full backup file system", taps);
        fs::remove(filler);
        gateway.ResetAnswers();
    } else {
        std::printf("[ ledger   ] %s full backup file system: not run (no private mount namespace)\n", api.c_str());
    }

    const std::size_t ledCallsBefore = gateway.Bus().LedCalls().size();
    gateway.StopHub();
    // The LEDs went off at the gateway device: the last call for each colour
    // switched it off.
    const auto calls = gateway.Bus().LedCalls();
    EXPECT_GT(calls.size(), ledCallsBefore);
    for (const char* led : {"red:system", "green:system", "blue:system"}) {
        std::string last;
        for (const auto& call : calls) {
            if (call.find(std::string("\"") + led + "\"") != std::string::npos) {
                last = call;
            }
        }
        EXPECT_EQ(last, std::string(R"({"led":")") + led + R"(","value":0})") << led;
    }
    EXPECT_TRUE(gateway.PrintLedger(api + " total"));
}

TEST(TnaLedger, RestEveryAnswerTheSignalsAndTheLedsAtTheStop)
{
    if (!kPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace";
    }
    EveryAnswer("rest", 1);
}

TEST(TnaLedger, SocketIoEveryAnswer)
{
    if (!kPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace";
    }
    EveryAnswer("socketio", 2);
}

// SIGTERM and SIGKILL of the hub at random moments while punches are kept and
// uploads are slow, one of them during an upload. The seed is printed; set
// TARNWELD_TNA_LEDGER_SEED to run the same moments again.
TEST(TnaLedger, StopsAndKillsAtRandomMoments)
{
    if (!kPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace";
    }
    const char* given = std::getenv("TARNWELD_TNA_LEDGER_SEED");
    const unsigned seed =
        given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    std::printf("[ ledger   ] seed %u\n", seed);
    std::fflush(stdout);
    std::mt19937 random(seed);
    Gateway gateway("rest", 3);
    ASSERT_TRUE(gateway.Ready());
    const struct {
        const char* name;
        int signal;
        bool duringUpload;
    } rounds[] = {
        {"SIGKILL at a random moment", SIGKILL, false},
        {"SIGTERM at a random moment", SIGTERM, false},
        {"SIGKILL during an upload", SIGKILL, true},
        {"SIGTERM during an upload", SIGTERM, true},
    };
    std::vector<std::string> taps;
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.name);
        // Every POST refused with 503 (the punches are kept), uploads slow.
        Script(gateway.Sim(), "activity", Answers(R"({"status":503})", 50));
        Script(gateway.Sim(), "scans", Answers(R"({"status":200,"delayMs":1500})", 50));
        gateway.StartHub();
        ASSERT_TRUE(gateway.WaitForAuthorized(1)) << gateway.Hub().Output();
        const int count = std::uniform_int_distribution<int>(1, 4)(random);
        for (int i = 0; i < count; ++i) {
            taps.push_back(gateway.Tap());
        }
        if (round.duringUpload) {
            // Until a PUT is on its way: recorded, its answer held back.
            const std::size_t puts = gateway.PutCount();
            EXPECT_TRUE(WaitUntil([&] { return gateway.PutCount() > puts; }, seconds(10)));
            std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(0, 1400)(random)));
        } else {
            std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
        }
        if (round.signal == SIGKILL) {
            gateway.KillHub();
        } else {
            gateway.StopHub();
        }
        std::printf("[ ledger   ] %s: %d taps before the signal\n", round.name, count);
    }
    // A last run with a service that takes everything.
    gateway.ResetAnswers();
    gateway.StartHub();
    ASSERT_TRUE(gateway.WaitForAuthorized(1)) << gateway.Hub().Output();
    gateway.Case("stops and kills", taps);
    gateway.StopHub();
    EXPECT_TRUE(gateway.PrintLedger("stops and kills, total"));
}

// A tap every 2 s while the service is away every other 20 s. The CI run
// lasts a minute; TARNWELD_TNA_FLAP_SECONDS=300 (or more) is the soak.
TEST(TnaLedger, ATapEveryTwoSecondsWhileTheServiceFlaps)
{
    if (!kPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace";
    }
    const char* given = std::getenv("TARNWELD_TNA_FLAP_SECONDS");
    const long duration = given != nullptr ? std::strtol(given, nullptr, 10) : 60;
    Gateway gateway("rest", 4);
    ASSERT_TRUE(gateway.Ready());
    gateway.StartHub();
    ASSERT_TRUE(gateway.WaitForAuthorized(1)) << gateway.Hub().Output();
    const auto start = Clock::now();
    auto nextFlap = start + seconds(20);
    bool up = true;
    std::size_t flaps = 0;
    while (Clock::now() - start < seconds(duration)) {
        const auto tapAt = Clock::now();
        gateway.Tap();
        if (Clock::now() >= nextFlap) {
            if (up) {
                gateway.Sim().Kill();
            } else {
                gateway.Sim().Start();
                gateway.SetAllowedTags();
            }
            up = !up;
            ++flaps;
            nextFlap += seconds(20);
        }
        std::this_thread::sleep_until(tapAt + seconds(2));
    }
    if (!up) {
        gateway.Sim().Start();
        gateway.SetAllowedTags();
    }
    EXPECT_TRUE(gateway.WaitSettled(gateway.Taps(), seconds(60))) << gateway.Hub().Output();
    const bool ok = gateway.Ledger(
        "a tap every 2 s, " + std::to_string(flaps) + " flaps in " + std::to_string(duration) + " s", gateway.Taps());
    gateway.StopHub();
    EXPECT_TRUE(ok);
}

}  // namespace
