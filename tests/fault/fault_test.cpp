// The assembled gateway under faults. One hub runs the information server,
// the log ring, di-pn532 on the emulated reader, di-securebeacon, di-ktr540 on
// the simulated BLE module with app-securebeacon, app-tna against the TNA
// service simulator and di-ubus on the project's bus double (sim/ubus). Each test breaks one
// thing while the rest runs and checks what the gateway did and that nothing
// was lost; it prints one line "fault: <what> -> <what the gateway did>,
// lost=<n>".
//
// The program moves itself into a network namespace of its own (private
// ports, and a runtime directory of its own for the hub's channels) and a
// mount namespace of its own (a small tmpfs for the backup directory).

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Daemon.h"
#include "FreePort.h"
#include "HubProcess.h"
#include "tarnweld/crypto/Crypto.h"
#include "tarnweld/sim/Ktr540Simulator.h"
#include "tarnweld/sim/Pn532Emulator.h"
#include "tarnweld/sim/TnaServiceSim.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Tarnweld::Simulators::Ktr540Simulator;
using Tarnweld::Simulators::PN532::Emulator;
using Tarnweld::Simulators::PN532::TBytes;
using Tarnweld::Testing::Daemon;
using Tarnweld::Testing::FreePort;
using Tarnweld::Testing::HubProcess;
using Tarnweld::Testing::TemporaryDirectory;
using Tarnweld::Testing::TnaServiceSim;
using Clock = std::chrono::steady_clock;

// ---- namespaces, set up before any thread exists --------------------------

bool EnterPrivateMounts()
{
    // The unshare must succeed before the mount call, or the propagation change would hit the
    // mounts of the parent. Marking the whole tree private, recursively, keeps the tmpfs that
    // Gateway mounts later from propagating out to the rest of the system.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

const bool kPrivateNetwork = Tarnweld::Testing::EnterPrivateNetworkWithLoopback();
const bool kPrivateMounts = kPrivateNetwork && EnterPrivateMounts();
const bool kRoot = ::geteuid() == 0;

// Used twice: as the size option of the tmpfs, which becomes size=262144, and doubled as the upper
// limit for the filler file in BackupOnAFullFilesystem. Changing it keeps both in step.
constexpr std::size_t kBackupFsBytes = 256 * 1024;
const std::string kStorageKey = "0123456789abcdefghijklmnopqrstuv";
const std::string kInfoUser = "operator";
const std::string kInfoPassword = "fault suite";

// ---- small helpers ----------------------------------------------------------

bool WaitUntil(const std::function<bool()>& condition, milliseconds bound)
{
    // The condition is polled about every 50 ms and may run many times, so it must be cheap and
    // repeatable. The last check after the deadline catches a change during the final sleep, and
    // it also means the condition is tested once even with a bound of zero. A slow condition can
    // stretch the wait beyond the bound.
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
    return condition();
}

// Matches may overlap, since the search resumes one character after the last hit: "aa" is found
// twice in "aaa". The hub's output keeps growing, so the tests take a count before a fault and
// wait for a larger one afterwards.
std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Builds the end of a log line, from the tab before the client to the newline. Because the newline
// is part of it, a message matches when it is complete, not when it is merely the beginning of a
// longer one.
std::string Line(const std::string& client, const std::string& message)
{
    return "\t" + client + ":\t" + message + "\n";
}

// Whether a line of the level from the client starts with the message.
bool HasLevelLine(const std::string& output, const std::string& level, const std::string& client,
                  const std::string& message)
{
    // Unlike Line, this leaves the newline off, so text that follows the message does not prevent
    // a match.
    const std::string part = "\t" + client + ":\t" + message;
    for (std::size_t at = output.find(part); at != std::string::npos; at = output.find(part, at + 1)) {
        const std::size_t begin = output.rfind('\n', at);
        // With no newline before the match, it lies on the first line, which starts at 0.
        // Otherwise the line starts one character after that newline.
        const std::size_t start = begin == std::string::npos ? 0 : begin + 1;
        // The 4 covers the two brackets and two spaces around the level: for "ERROR" the first 9
        // characters of the line are compared with "[ ERROR ]". A match on a line of another level
        // does not end the search, as a later line may still fit.
        if (output.compare(start, level.size() + 4, "[ " + level + " ]") == 0) {
            return true;
        }
    }
    return false;
}

// Returns the offending lines themselves rather than a flag, so that a comparison with an empty
// string prints them when it fails. The expected text must not be empty, because an empty string
// is found in every line and would hide all of them.
std::string FatalLinesExcept(const std::string& output, const std::string& expected)
{
    std::string lines;
    std::istringstream text(output);
    for (std::string line; std::getline(text, line);) {
        if (line.find("[ FATAL ]") != std::string::npos && line.find(expected) == std::string::npos) {
            lines += line + "\n";
        }
    }
    return lines;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so callers cannot
// tell the two apart.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// Passing the error code makes a missing directory count as 0 instead of throwing, which is needed
// because the tests may ask before the backup folder exists. Names starting with a dot and
// subdirectories are left out of the count.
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

// The high half of the byte comes first and the letters are upper case, so {0x04, 0xFA, 0x01,
// 0x01} becomes "04FA0101". This spelling has to match both the hub's log line in Tap and the
// tagId values in the simulator's record.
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

// Standard output is fully buffered when it goes to a file or pipe; the flush gets the line out at
// once, even if the program is aborted later.
void Report(const std::string& what, const std::string& did, std::size_t lost)
{
    std::printf("fault: %s -> %s, lost=%zu\n", what.c_str(), did.c_str(), lost);
    std::fflush(stdout);
}

// A plain TCP connection to the information server.
class Tcp {
public:
    // The object owns its descriptor from here to the destructor. A failed socket or connect does
    // not throw; it leaves connected_ false, so callers have to ask Connected before they rely on
    // the connection.
    explicit Tcp(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Tcp()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Two copies would close the same descriptor twice. Without copy or move, a collection of
    // connections has to hold them by pointer, as the slow clients in the garbage test do.
    Tcp(const Tcp&) = delete;
    Tcp& operator=(const Tcp&) = delete;

    bool Connected() const { return connected_; }
    bool Send(const std::string& bytes)
    {
        // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return;
        // without it SIGPIPE would end the whole test program. The slow clients depend on this
        // when they go on sending after the time-out. A partial send also counts as failure.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything until the server closes, or what came within the bound.
    std::string ReadAll(milliseconds bound, bool* closed = nullptr)
    {
        std::string answer;
        const auto deadline = Clock::now() + bound;
        while (Clock::now() < deadline) {
            pollfd descriptor{fd_, POLLIN, 0};
            // The short poll bounds how long a silent server can delay the deadline check, so the
            // overrun is at most about 50 ms.
            if (::poll(&descriptor, 1, 50) <= 0) {
                continue;
            }
            char buffer[8192];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative value an error such as a reset; both count
            // as closed by the server, and what was read before is still returned.
            if (got <= 0) {
                // The flag is written when the connection ends and left untouched when the bound
                // runs out, so the caller must set it to false beforehand.
                if (closed != nullptr) {
                    *closed = true;
                }
                return answer;
            }
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        return answer;
    }

private:
    int fd_;
    bool connected_ = false;
};

// ---- the private system bus ---------------------------------------------------

// The project's bus double (sim/ubus): "uci" over a temporary folder,
// "service" and "gatewayd" (calls recorded); di-ubus-double.so speaks to it.
// The real daemons' own behaviour is covered by e2e-ubus-tests.
class Bus {
public:
    explicit Bus(const fs::path& directory)
        : directory_(directory),
          socket_((directory / "ubus.sock").string()),
          record_((directory / "standins.record").string()),
          log_((directory / "bus.log").string())
    {
        // create_directories also makes the missing parents, so the bus directory itself need not
        // exist yet. The configuration is written once here and not by Start, so a bus that is
        // killed and started again finds the same folders.
        fs::create_directories(directory_ / "config");
        fs::create_directories(directory_ / "staging");
        std::ofstream(directory_ / "config" / "network")
            << "config interface 'lan'\n\toption proto 'static'\n\toption ipaddr '192.168.1.1'\n";
        std::ofstream(directory_ / "config" / "system") << "config system\n\toption hostname 'fault-gw'\n";
    }
    ~Bus() { Kill(); }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    const std::string& Socket() const { return socket_; }
    std::string Record() const { return ReadFile(record_); }

    bool Start()
    {
        // Expects that no daemon is running. The new process is forked before the assignment
        // destroys the old one, so with a live predecessor both would use the same socket path for
        // a moment; the tests call Kill first.
        double_ = std::make_unique<Daemon>(
            std::vector<std::string>{kProgram, "-s", socket_, "-c", (directory_ / "config").string(), "-t",
                                     (directory_ / "staging").string(), "-r", record_},
            log_);
        // Starting the process does not mean that it serves yet. The bus counts as ready once a
        // client call lists both "uci" and "gatewayd"; until then Cli returns an error text or
        // nothing, which simply fails the search.
        return WaitUntil(
            [&] {
                const std::string objects = Cli("list");
                return objects.find("uci") != std::string::npos && objects.find("gatewayd") != std::string::npos;
            },
            seconds(10));
    }

    // The bus killed at once, as a crash of the router's bus would.
    void Kill()
    {
        // The process must be dead and reaped before the path is removed. After SIGKILL the socket
        // file stays behind, since nobody unlinks it. Calling this twice is harmless, which the
        // destructor needs after a test has already killed the bus.
        double_.reset();
        ::unlink(socket_.c_str());
    }

    // Runs the same program as a client of the bus. The command passes through a shell, so the
    // arguments may hold several words, and error text is merged into the result. If the shell
    // cannot be started, the result is empty.
    std::string Cli(const std::string& arguments) const
    {
        const std::string command = std::string(kProgram) + " -T 5 -s " + socket_ + " " + arguments + " 2>&1";
        std::string output;
        if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            std::size_t got = 0;
            while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
                output.append(buffer, got);
            }
            ::pclose(pipe);
        }
        return output;
    }

private:
    static constexpr const char* kProgram = TARNWELD_BINARY_DIR "/bin/ubus-double";
    fs::path directory_;
    std::string socket_;
    std::string record_;
    std::string log_;
    std::unique_ptr<Daemon> double_;
};

// ---- the gateway ----------------------------------------------------------------

// One punch as the service simulator recorded it, with the status the
// service answered its request with (0: no answer).
struct SRecorded {
    std::string method;
    std::string tagId;
    int status = 0;
};

// Holds the hub and everything it talks to. The constructor starts the simulators and the bus and
// writes the configuration, Start launches the hub on it, and the remaining methods cause faults
// or work out from the service's record, the hub's log and the backup folder where each card ended
// up.
class Gateway {
public:
    Gateway()
        : readerLink_((dir_.Path() / "reader").string()),
          reader_(std::make_unique<Emulator>(readerLink_)),
          ktr540_(Ktr540Options(dir_.Path()))
    {
        // The address set here is the one the BLE test looks for as 0xAABBCCDDEEFF in the log and
        // in the device list.
        ktr540_.SetAdvertisers({{{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, -60, {0x02, 0x01, 0x06}}});
        ktr540_.Start();
        // The listed tag is the id of the first card Tap presents, built from the start value of
        // next_. RestartService sends the same list again after it has started the simulator.
        sim_.Command(R"({"cmd":"tags","tags":["04FA0101"]})");

        // The backup directory lives on a small tmpfs that a test fills up.
        fs::create_directories(BackupFs());
        // The mount has to be in place before the hub runs, or it would hide backups written to
        // the directory underneath. Without a private mount namespace nothing is mounted and the
        // directory stays an ordinary one; the other tests still work, and the full file system
        // test skips itself.
        backupFsMounted_ =
            kPrivateMounts && ::mount("tmpfs", BackupFs().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                                      ("size=" + std::to_string(kBackupFsBytes) + ",mode=0700").c_str()) == 0;

        const std::string secretKey = dir_.Write("secret.key", "");
        ::unlink(secretKey.c_str());
        // The hub inherits the variable; the information server's password
        // is encrypted with the key made under it.
        ::setenv(Tarnweld::Crypto::kSecretKeyFileVariable, secretKey.c_str(), 1);
        infoPort_ = FreePort();
        // The time-out of 2 seconds is the one the garbage test later expects in the hub's message
        // about connections "without a complete request after 2 s.". Change both together.
        const std::string info =
            dir_.Write("infoserver.cfg", R"({"info_server":{"port":")" + std::to_string(infoPort_) +
                                             R"(","timeout_sec":"2","user":")" + kInfoUser + R"(","password":")" +
                                             Tarnweld::Crypto::EncryptPassword(kInfoPassword) + R"("}})");
        const std::string logs = dir_.Write(
            "logfilestream.cfg", R"({"log-filestream":{"file_storage_path":")" + (dir_.Path() / "logs").string() +
                                     R"(","file_size":65535,"number_of_files":4,"log_level":"INFO"}})");
        // The connection string names the same path as the emulator's link. That is why
        // ReplaceReader can put a new emulator in place without touching the configuration of the
        // running hub.
        const std::string pn532 = dir_.Write(
            "di-pn532.cfg", R"({"di-pn532":{"connection_string":"pn532_uart:)" + readerLink_ +
                                R"(","application_id":"F0010203040506","select_target_loop_delay_ms":0,)"
                                R"("after_success_read_delay_ms":300,"retry_after_error_loop_delay_ms":300}})");
        const std::string masterSecret = dir_.Write("master.secret", std::string(64, 'b') + "\n");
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
        const std::string keyFile = dir_.Write("tna.key", kStorageKey + "\n");
        ::chmod(keyFile.c_str(), 0600);
        // gpio_root in the configuration below points into the temporary directory, so the buzzer
        // is an ordinary file prepared here and no hardware is involved.
        fs::create_directories(dir_.Path() / "gpio" / "corvane:buzzer:enable");
        dir_.Write("gpio/corvane:buzzer:enable/value", "0");
        // Several tests lean on these times. A service answer delayed by 3500 ms exceeds the
        // request time-out of 2 s, a sleep of 3 s spans one backup interval of 2 s, and the
        // debounce time of 4 s is the reason why every tap uses a new card.
        const std::string tna = dir_.Write(
            "app-tna.cfg", R"({"app-tna":{"nfc_reader_device_id":"pn532-device","host":")" + sim_.BaseUrl() +
                               R"(","backup_path":")" + Backups().string() + R"(","tags_list_storage_path":")" +
                               (dir_.Path() / "tags").string() + R"(","storage_key_file":")" + keyFile +
                               R"(","gpio_root":")" + (dir_.Path() / "gpio").string() +
                               R"(/","rest_api_timeout_s":2,"backup_send_interval_s":2,"tag_debounce_time_s":4,)"
                               R"("activity_registration_api":"rest","led_name":"blue:system"}})");
        // This is the inside of a JSON list without its brackets, so that the di-ubus entry can be
        // appended with a leading comma. The brackets are added when the hub's own configuration
        // is written.
        std::string modules =
            R"({"module":"di-pn532.so","config":")" + pn532 + R"("},{"module":"di-securebeacon.so","config":")" +
            beacon + R"("},{"module":"di-ktr540.so","config":")" + ktr540 + R"("},{"module":"app-tna.so","config":")" +
            tna + R"("},{"module":"app-securebeacon.so","config":")" + appSecureBeacon + R"("})";
        {
            bus_ = std::make_unique<Bus>(dir_.Path() / "ubus");
            // di-ubus is loaded when the bus double answers. Otherwise the hub runs without it and
            // bus_ goes back to null, so a bus that does not start fails the system bus test and
            // not the whole suite.
            if (bus_->Start()) {
                const std::string ubus = dir_.Write(
                    "di-ubus.cfg",
                    R"({"ubus":{"device_id":"QVH001-1","ubus":{"object_name":"tarnweld","reconnect_period":300,)"
                    R"("socket":")" +
                        bus_->Socket() +
                        R"("},"uci":{"states":[{"config":"network","section":"lan","config_prefix":true}],)"
                        R"("attributes":[{"config":"system","type":"system","options":["hostname"]}]},)"
                        R"("uci_commands":{"default_access":"read-only","rules":{"network":"read-write"}}}})");
                modules += R"(,{"module":"di-ubus-double.so","config":")" + ubus + R"("})";
            } else {
                bus_.reset();
            }
        }
        const std::string lib = Tarnweld::Testing::LibraryDirectory();
        hubConfig_ = dir_.Write("tarnweld-core.cfg", R"({"plugins":{"path":")" + lib +
                                                         R"(","list":[{"plugin":"plugin-logfilestream.so",)"
                                                         R"("config":")" +
                                                         logs + R"("},{"plugin":"plugin-infoserver.so","config":")" +
                                                         info + R"("}]},"modules":{"path":")" + lib + R"(","list":[)" +
                                                         modules + "]}}");
    }

    ~Gateway()
    {
        // The hub goes first, while the bus and the backup directory it uses still exist. The
        // tmpfs is detached in this body because members are destroyed after it, so the mount is
        // gone before dir_ is. MNT_DETACH also works while something still holds a file there.
        hub_.reset();
        bus_.reset();
        if (backupFsMounted_) {
            ::umount2(BackupFs().c_str(), MNT_DETACH);
        }
    }

    // Static because it is called from the constructor's initialiser list, where most members do
    // not exist yet; it works from its argument alone. The link name has to be the same as the
    // port in di-ktr540.cfg.
    static Ktr540Simulator::SOptions Ktr540Options(const fs::path& directory)
    {
        Ktr540Simulator::SOptions options;
        options.link = (directory / "ktr540").string();
        options.advertisingInterval = milliseconds(500);
        options.idleBytes = true;
        return options;
    }

    bool Start()
    {
        // The object is stored before the wait, so when the start fails the suite can still print
        // the hub's output and errors.
        hub_ = std::make_unique<HubProcess>(std::vector<std::string>{"-c", hubConfig_});
        return hub_->WaitForOutput("Service started.\n", seconds(40));
    }

    // Valid once Start has been called; before that there is no hub to refer to.
    HubProcess& Hub() { return *hub_; }
    TnaServiceSim& Sim() { return sim_; }
    Emulator& Reader() { return *reader_; }
    Ktr540Simulator& Ktr540() { return ktr540_; }
    // Null when the bus double did not start, so callers must check it.
    Bus* UbusBus() { return bus_.get(); }
    bool BackupFsMounted() const { return backupFsMounted_; }
    fs::path BackupFs() const { return dir_.Path() / "backup-fs"; }
    fs::path Backups() const { return BackupFs() / "backup"; }
    fs::path Directory() const { return dir_.Path(); }
    std::uint16_t InfoPort() const { return infoPort_; }

    // The reader unplugged and a new one plugged in on the same port.
    void ReplaceReader()
    {
        // The old emulator has to be gone before the new one is built, since both use the same
        // link. A plain assignment of the new object would construct it while the old one still
        // existed.
        reader_->Die();
        reader_.reset();
        reader_ = std::make_unique<Emulator>(readerLink_);
    }

    // A card on the reader until the reader module has read it, then taken
    // away. Every tap of the suite uses a card of its own, so the debounce
    // time never joins two of them.
    TBytes Tap()
    {
        // The last two bytes count up with each call: 0x0101 gives 04 FA 01 01 and the next tap 04
        // FA 01 02. The ids repeat after the 16 bits wrap, far beyond what the suite uses.
        const TBytes uid = {0x04, 0xFA, static_cast<std::uint8_t>(next_ >> 8), static_cast<std::uint8_t>(next_ & 0xFF)};
        ++next_;
        const std::string read = "ReaderInterfaceReadCallback UID: 0x" + Hex(uid);
        const std::size_t before = Count(hub_->Output(), read);
        reader_->PresentCard(uid);
        // An EXPECT is needed here because the fatal ASSERT forms cannot be used in a function
        // that returns a value. It also means that the card is taken off the reader even when the
        // read was not seen, so it cannot disturb the next tap.
        EXPECT_TRUE(WaitUntil([&] { return Count(hub_->Output(), read) > before; }, seconds(10))) << read;
        reader_->RemoveTarget();
        return uid;
    }

    // The punches of the simulator's record (which restarts with it).
    std::vector<SRecorded> Recorded()
    {
        // Works from the requests as the service saw them, so it is independent of what the hub
        // claims in its log. A card that was sent twice, for example first directly and then from
        // the backup, appears twice.
        const auto answer = sim_.Command(R"({"cmd":"requests"})");
        std::vector<SRecorded> punches;
        for (const auto& request : answer["requests"].GetArray()) {
            const std::string method = request["method"].GetString();
            const std::string path = request["path"].GetString();
            const int status = request["status"].GetInt();
            if (path != "/iot/activity" && path != "/iot/scans") {
                continue;
            }
            rapidjson::Document body;
            body.Parse(request["body"].GetString());
            if (body.HasParseError() || !body.IsObject()) {
                continue;
            }
            // One body can carry a list of punches under "tagScans" or a single punch with its own
            // "tagId". Each punch of a list gets the status of the whole request. Bodies that are
            // not JSON objects are skipped.
            if (body.HasMember("tagScans") && body["tagScans"].IsArray()) {
                for (const auto& punch : body["tagScans"].GetArray()) {
                    punches.push_back({method, punch["tagId"].GetString(), status});
                }
            } else if (body.HasMember("tagId")) {
                punches.push_back({method, body["tagId"].GetString(), status});
            }
        }
        return punches;
    }

    // How many of the cards the service never took (a 2xx answer) by the
    // method (any method when empty), in what the simulator recorded.
    std::size_t Missing(const std::vector<TBytes>& cards, const std::string& method = "")
    {
        return CardsOutside(cards, [&](const SRecorded& punch) {
            // Integer division keeps the first digit of the status: 201 / 100 is 2, while an
            // unanswered request has status 0 and does not match. One matching punch is enough for
            // a card, whatever happened to its other attempts.
            return (method.empty() || punch.method == method) && punch.status / 100 == 2;
        });
    }

    // How many of the cards the service refused for good: a POST answered
    // with 4xx, which the gateway drops by design.
    std::size_t Refused(const std::vector<TBytes>& cards)
    {
        // CardsOutside counts the cards without a match, so the refused ones are the rest: with 3
        // cards of which 1 was refused, 2 are outside and the result is 1.
        return cards.size() - CardsOutside(cards, [](const SRecorded& punch) {
                   return punch.method == "POST" && punch.status / 100 == 4;
               });
    }

    // The cards that are nowhere: neither taken nor refused by the service,
    // nor (as far as counting files can tell) in the backup folder.
    std::size_t Lost(const std::vector<TBytes>& cards)
    {
        const std::size_t outside = CardsOutside(cards, [](const SRecorded& punch) {
            return punch.status / 100 == 2 || (punch.method == "POST" && punch.status / 100 == 4);
        });
        const std::size_t files = CountFiles(Backups());
        // With 3 cards, 1 taken by the service and 2 files in the folder, 2 are outside and none
        // is lost; with 1 file the result is 1. The comparison is needed because the unsigned
        // subtraction would wrap to a huge number when there are more files than cards outside.
        return outside > files ? outside - files : 0;
    }

    // The number is a total since the hub started, not since the call. A test that wants a new
    // authorisation must read Authorizations before the fault and wait for that value plus one.
    bool WaitForAuthorized(std::size_t times)
    {
        return WaitUntil([&] { return Count(hub_->Output(), Line("TNA client", "authorized.")) >= times; },
                         seconds(40));
    }
    std::size_t Authorizations() { return Count(hub_->Output(), Line("TNA client", "authorized.")); }

    // The service killed and started again on the same port.
    void RestartService(const std::function<void()>& whileDown)
    {
        const std::size_t authorized = Authorizations();
        sim_.Kill();
        // Runs while the service is down. An ASSERT that fails inside the callback leaves just the
        // callback, so the service is started again in any case and the following tests find a
        // working gateway.
        whileDown();
        sim_.Start();
        sim_.Command(R"({"cmd":"tags","tags":["04FA0101"]})");
        EXPECT_TRUE(WaitForAuthorized(authorized + 1)) << hub_->Output();
    }

    // One authorised GET of the information server: status and body.
    std::pair<long, std::string> InfoGet(const std::string& path)
    {
        Tcp connection(infoPort_);
        if (!connection.Connected()) {
            return {0, {}};
        }
        // The answer is read until the server closes the connection or 10 seconds pass, without
        // looking at a content length.
        connection.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                        Tarnweld::Crypto::EncodeBase64(kInfoUser + ":" + kInfoPassword) + "\r\n\r\n");
        const std::string answer = connection.ReadAll(seconds(10));
        const std::size_t body = answer.find("\r\n\r\n");
        // A status of 0 stands for no usable answer: no connection, no "HTTP/1.1 " at the start or
        // no blank line after the headers. The text received is handed back for diagnosis where
        // there is one.
        if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || body == std::string::npos) {
            return {0, answer};
        }
        // The prefix is 9 characters long, so the three digits after it are the status, as in
        // "HTTP/1.1 200 OK". The 4 skips the blank line that separates the headers from the body.
        return {std::stol(answer.substr(9, 3)), answer.substr(body + 4)};
    }

    // How many of the devices the hub listed before a fault it does not list
    // again within a few seconds.
    std::size_t DevicesLost(const std::set<std::string>& before)
    {
        // Kept outside the condition so that the count of the last attempt survives the wait. It
        // is reset on each attempt, which makes the result the devices still missing at the end
        // and not a sum; the outcome of WaitUntil itself is not needed.
        std::size_t lost = 0;
        WaitUntil(
            [&] {
                const std::set<std::string> now = Devices();
                lost = 0;
                for (const auto& id : before) {
                    lost += now.count(id) == 0;
                }
                return lost == 0;
            },
            seconds(10));
        return lost;
    }

    // The ids in the hub's device list.
    std::set<std::string> Devices()
    {
        // Any failure, be it a refused connection, another status or a body without a device list,
        // gives an empty set. To DevicesLost that looks like all devices missing, so it tries
        // again until its bound.
        const auto answer = InfoGet("/devices");
        rapidjson::Document document;
        document.Parse(answer.second.c_str());
        std::set<std::string> ids;
        if (answer.first == 200 && document.IsObject() && document.HasMember("devices") &&
            document["devices"].IsArray()) {
            for (const auto& id : document["devices"].GetArray()) {
                if (id.IsString()) {
                    ids.insert(id.GetString());
                }
            }
        }
        return ids;
    }

private:
    // How many of the cards have no punch in the record that matches.
    std::size_t CardsOutside(const std::vector<TBytes>& cards, const std::function<bool(const SRecorded&)>& matches)
    {
        // A set, so that repeated punches of one card count once. The ids are compared as text, in
        // the upper-case form that Hex writes.
        std::set<std::string> inside;
        for (const auto& punch : Recorded()) {
            if (matches(punch)) {
                inside.insert(punch.tagId);
            }
        }
        std::size_t outside = 0;
        for (const auto& card : cards) {
            outside += inside.count(Hex(card)) == 0;
        }
        return outside;
    }

    // The order of the members matters. dir_ is built first because the paths of the following
    // members lie in it, and it is destroyed last for the same reason; readerLink_ must likewise
    // come before reader_.
    TemporaryDirectory dir_;
    std::string readerLink_;
    std::unique_ptr<Emulator> reader_;
    Ktr540Simulator ktr540_;
    TnaServiceSim sim_;
    std::unique_ptr<Bus> bus_;
    bool backupFsMounted_ = false;
    std::uint16_t infoPort_ = 0;
    std::string hubConfig_;
    std::unique_ptr<HubProcess> hub_;
    unsigned next_ = 0x0101;
};

// Runs the channel prober, as another user when uid is not -1, and returns
// its output; its exit status goes to status.
std::string RunProber(const std::vector<std::string>& arguments, uid_t uid, milliseconds bound, int& status)
{
    int out[2];
    // On this early return the status is left as the caller set it; the empty output then makes
    // ProberAnswers return -1.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    // The argument list is finished before the fork, so the child has nothing to allocate between
    // fork and exec. That matters when other threads exist, because the child could inherit a
    // locked heap.
    std::vector<std::string> command = {FAULT_PROBER};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : command) {
        argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        // The user id is changed last, because giving it up also gives up the right to change
        // groups. Clearing the supplementary groups keeps root's group rights from leaking into
        // the prober. A failure ends the child with 125, so the prober does not run with the wrong
        // rights.
        if (uid != static_cast<uid_t>(-1) &&
            (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
            ::_exit(125);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent's copy of the write end is closed by now. Otherwise the read below would not see
    // the end of the output when the prober exits, and each run would last until its bound.
    std::string output;
    const auto deadline = Clock::now() + bound;
    for (;;) {
        pollfd descriptor{out[0], POLLIN, 0};
        // The remaining time is worked out anew in each round, so a prober that keeps printing
        // cannot extend the bound.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ::poll(&descriptor, 1, static_cast<int>(left)) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        char buffer[4096];
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int wait = 0;
    ::waitpid(pid, &wait, 0);
    // An exit code is passed on as it is, with 125 for a failed change of user and 127 for a
    // failed exec. A prober ended by a signal, including the kill on time-out, gives -1.
    status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    return output;
}

// The number after "answered" in the prober's total line; -1 when missing.
long ProberAnswers(const std::string& output, std::size_t* channels = nullptr)
{
    const std::size_t at = output.find("total channels ");
    if (at == std::string::npos) {
        return -1;
    }
    std::size_t count = 0;
    std::size_t sent = 0;
    long answered = -1;
    // All three numbers must be read. "total channels 12 sent 340 answered 0" returns 0 and sets
    // the channels to 12. Since 0 answers is a valid result, a missing or cut line is reported as
    // -1, and the channel count is then not written.
    if (std::sscanf(output.c_str() + at, "total channels %zu sent %zu answered %ld", &count, &sent, &answered) != 3) {
        return -1;
    }
    if (channels != nullptr) {
        *channels = count;
    }
    return answered;
}

// ---- the suite --------------------------------------------------------------------

class GatewayUnderFaults : public ::testing::Test {
protected:
    // One gateway serves the whole suite, so its state carries over from test to test. Each test
    // has to leave the service, the reader, the BLE module and the bus running again, and compare
    // counts with a starting value instead of expecting an empty log.
    static void SetUpTestSuite()
    {
        if (!kPrivateNetwork) {
            return;
        }
        gateway_ = std::make_unique<Gateway>();
        // Starting is not enough: the suite waits for the first authorisation, so that the first
        // test meets an online TNA client. If either step fails, started_ stays false and SetUp
        // fails each test with a short message, while the full output is printed once here.
        started_ = gateway_->Start() && gateway_->WaitForAuthorized(1);
        if (!started_) {
            std::cout << gateway_->Hub().Output() << gateway_->Hub().Errors();
        }
    }

    static void TearDownTestSuite()
    {
        if (gateway_ && started_) {
            HubProcess& hub = gateway_->Hub();
            // The final check of the suite: after all the faults the hub must still shut down on
            // SIGTERM within a minute and with status 0. The search of its error output catches
            // sanitizer reports that did not end the process.
            hub.Signal(SIGTERM);
            const bool exited = hub.WaitForExit(seconds(60));
            EXPECT_TRUE(exited);
            EXPECT_EQ(hub.ExitStatus(), 0) << hub.Output();
            EXPECT_EQ(hub.Errors().find("runtime error"), std::string::npos) << hub.Errors();
            EXPECT_EQ(hub.Errors().find("Sanitizer"), std::string::npos) << hub.Errors();
            // The TNA client reports refused requests at FATAL itself; any
            // other FATAL line is a worker that ended.
            EXPECT_EQ(FatalLinesExcept(hub.Output(), "TNA client:\tRequest `"), "");
            if (::testing::UnitTest::GetInstance()->failed_test_count() > 0 ||
                std::getenv("TARNWELD_E2E_VERBOSE") != nullptr) {
                std::cout << hub.Output() << hub.Errors();
            }
        }
        // Done explicitly, and also when the start failed, so that the hub, the bus and the mount
        // are gone before the program's static objects are destroyed.
        gateway_.reset();
    }

    void SetUp() override
    {
        // A skip or a fatal failure in SetUp keeps the test body from running, which is why the
        // bodies may dereference gateway_ without a check.
        if (!kPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace";
        }
        ASSERT_TRUE(started_) << "the gateway did not start";
        ASSERT_TRUE(gateway_->Hub().IsRunning());
    }

    void TearDown() override
    {
        // TearDown also runs after SetUp has skipped or failed, when there may be no gateway at
        // all, so the pointer is checked first.
        if (gateway_ && started_) {
            EXPECT_TRUE(gateway_->Hub().IsRunning()) << gateway_->Hub().Output() << gateway_->Hub().Errors();
        }
    }

    static std::unique_ptr<Gateway> gateway_;
    static bool started_;
};

std::unique_ptr<Gateway> GatewayUnderFaults::gateway_;
bool GatewayUnderFaults::started_ = false;

TEST_F(GatewayUnderFaults, ReaderEmulatorKilledAndRestarted)
{
    Gateway& gateway = *gateway_;
    HubProcess& hub = gateway.Hub();
    const std::string error = Line("di-pn532", "Reader interface error");
    // Taken before the reader is replaced. Read afterwards, it could already include the error
    // that the test is waiting for.
    const std::size_t errors = Count(hub.Output(), error);
    gateway.ReplaceReader();
    ASSERT_TRUE(gateway.Reader().IsServing()) << gateway.Reader().Error();
    // The reader module noticed (its next select failed) and reopened the port.
    ASSERT_TRUE(WaitUntil([&] { return Count(hub.Output(), error) > errors; }, seconds(10))) << hub.Output();
    const TBytes card = gateway.Tap();
    // Asking for POST shows that the punch went to the service directly. An upload from the backup
    // folder, which arrives as a PUT, would not satisfy it.
    ASSERT_TRUE(WaitUntil([&] { return gateway.Missing({card}, "POST") == 0; }, seconds(10))) << hub.Output();
    Report("PN532 emulator killed and restarted",
           "reader error logged, port reopened, the next card arrived as a punch", gateway.Lost({card}));
}

TEST_F(GatewayUnderFaults, BleModuleSimulatorKilledAndRestarted)
{
    Gateway& gateway = *gateway_;
    HubProcess& hub = gateway.Hub();
    const std::string discovered = "KTR540: Device discovered:\t0xAABBCCDDEEFF";
    ASSERT_TRUE(WaitUntil([&] { return Count(hub.Output(), discovered) > 0; }, seconds(20))) << hub.Output();
    const std::set<std::string> devices = gateway.Devices();
    // app-securebeacon has configured the module: it ends with the broadcaster role (177).
    ASSERT_TRUE(gateway.Ktr540().WaitForCommand(177, seconds(20))) << hub.Output();
    const std::string boot = Line("DIKTR540", "KTR540: bootloader ver: 2.3");
    const std::size_t boots = Count(hub.Output(), boot);
    gateway.Ktr540().Kill();
    ASSERT_TRUE(WaitUntil([&] { return Count(hub.Output(), "KTR540: Port lost; reopening it until it returns.") > 0; },
                          seconds(15)))
        << hub.Output();
    gateway.Ktr540().ClearCommands();
    gateway.Ktr540().Start();
    ASSERT_TRUE(WaitUntil([&] { return Count(hub.Output(), boot) > boots; }, seconds(20))) << hub.Output();
    // Discovery is started again and the advertiser is seen again.
    ASSERT_TRUE(gateway.Ktr540().WaitForCommand(0x04, seconds(15))) << hub.Output();
    const std::size_t seen = Count(hub.Output(), discovered);
    ASSERT_TRUE(WaitUntil([&] { return Count(hub.Output(), discovered) > seen; }, seconds(10))) << hub.Output();
    EXPECT_TRUE(gateway.Devices().count("0xAABBCCDDEEFF")) << hub.Output();
    // The restarted module forgot the beacon: app-securebeacon configures it again.
    EXPECT_TRUE(gateway.Ktr540().WaitForCommand(177, seconds(15))) << hub.Output();
    const std::size_t lost = gateway.DevicesLost(devices);
    EXPECT_EQ(lost, 0u) << "of " << devices.size() << " devices";
    Report("KTR540 simulator killed and restarted",
           "port loss logged, port reopened, module reset, BLE discovery resumed and the beacon configured again",
           lost);
}

TEST_F(GatewayUnderFaults, ServiceSimulatorKilledAndRestarted)
{
    Gateway& gateway = *gateway_;
    HubProcess& hub = gateway.Hub();
    std::vector<TBytes> cards;
    gateway.RestartService([&] {
        for (int tap = 0; tap < 3; ++tap) {
            cards.push_back(gateway.Tap());
        }
        // The taps return once the reader module has logged the card, which can be before the
        // punch is stored. The service must not come back until the files exist, or the punches
        // might be delivered without passing through the backup.
        ASSERT_TRUE(WaitUntil([&] { return CountFiles(gateway.Backups()) >= cards.size(); }, seconds(10)))
            << hub.Output();
    });
    ASSERT_TRUE(WaitUntil([&] { return gateway.Missing(cards, "PUT") == 0; }, seconds(20))) << hub.Output();
    // A separate wait, as a file may still be there for a moment after the service has recorded
    // its upload.
    ASSERT_TRUE(WaitUntil([&] { return CountFiles(gateway.Backups()) == 0; }, seconds(10))) << hub.Output();
    Report("TNA service simulator killed and restarted",
           std::to_string(cards.size()) + " punches backed up while it was down, uploaded once it was back",
           gateway.Lost(cards));
}

TEST_F(GatewayUnderFaults, SystemBusKilledAndRestarted)
{
    Gateway& gateway = *gateway_;
    HubProcess& hub = gateway.Hub();
    Bus* bus = gateway.UbusBus();
    ASSERT_NE(bus, nullptr) << "the bus double did not start";
    const std::set<std::string> devices = gateway.Devices();
    const std::string connected = "Ubus: Succesfully connected to ubus";
    ASSERT_TRUE(WaitUntil([&] { return Count(hub.Output(), connected) > 0; }, seconds(10))) << hub.Output();
    // The wait before this makes the count at least 1, so a larger value means a second connection
    // and not a late first one.
    const std::size_t connections = Count(hub.Output(), connected);
    bus->Kill();
    ASSERT_TRUE(hub.WaitForOutput("Ubus: Disconnected from ubus, attempting to reconnect", seconds(10)))
        << hub.Output();
    ASSERT_TRUE(bus->Start());
    ASSERT_TRUE(WaitUntil([&] { return Count(hub.Output(), connected) > connections; }, seconds(15))) << hub.Output();
    // The time-and-attendance LED reaches gatewayd again: the Socket.IO
    // connection dropped and re-authorised switches it.
    const std::size_t leds = Count(bus->Record(), "gatewayd SetLed");
    const std::size_t authorized = gateway.Authorizations();
    gateway.Sim().Command(R"({"cmd":"kill-sockets"})");
    ASSERT_TRUE(gateway.WaitForAuthorized(authorized + 1)) << hub.Output();
    EXPECT_TRUE(WaitUntil([&] { return Count(bus->Record(), "gatewayd SetLed") > leds; }, seconds(10)))
        << bus->Record() << hub.Output();
    const std::size_t lost = gateway.DevicesLost(devices);
    EXPECT_EQ(lost, 0u) << "of " << devices.size() << " devices";
    Report("the system bus (double) killed and restarted", "di-ubus reconnected, LED commands reach gatewayd again",
           lost);
}

TEST_F(GatewayUnderFaults, BackupOnAFullFilesystem)
{
    Gateway& gateway = *gateway_;
    HubProcess& hub = gateway.Hub();
    if (!gateway.BackupFsMounted()) {
        GTEST_SKIP() << "no private mount namespace for a small tmpfs";
    }
    // The filler lies beside the backup folder and not in it: it uses up the same file system, but
    // CountFiles does not take it for a punch.
    const fs::path filler = gateway.BackupFs() / "filler";
    std::vector<TBytes> cards;
    std::size_t requeued = 0;
    gateway.RestartService([&] {
        // Fill the file system to the last block.
        {
            // Blocks of 4096 bytes are written until one fails, which the tmpfs of 262144 bytes
            // forces after at most about 64. The limit of twice that size ends the loop even if no
            // write fails. The inner scope closes the file before the card is presented.
            std::ofstream fill(filler, std::ios::binary);
            const std::string block(4096, 'x');
            for (std::size_t written = 0; written < 2 * kBackupFsBytes && fill.write(block.data(), block.size());
                 written += block.size()) {
            }
        }
        const std::size_t before = Count(hub.Output(), "Backup storage exception occured: ");
        cards.push_back(gateway.Tap());
        // Not lost silently: an ERROR, the punch held in memory and written
        // again with back-off (each failed retry says so again).
        ASSERT_TRUE(WaitUntil([&] { return Count(hub.Output(), "Backup storage exception occured: ") > before + 1; },
                              seconds(10)))
            << hub.Output();
        EXPECT_TRUE(HasLevelLine(hub.Output(), "ERROR", "TNA client", "Backup storage exception occured: "))
            << hub.Output();
        requeued = Count(hub.Output(), "punches still held in memory: ");
        EXPECT_GT(requeued, 0u) << hub.Output();
        EXPECT_EQ(CountFiles(gateway.Backups()), 0u);
        // Space freed: the punch is written.
        fs::remove(filler);
        // Still inside the callback, so the service is down and the file cannot have been uploaded
        // yet. It shows that the punch went from memory to disk by itself once there was space.
        ASSERT_TRUE(WaitUntil([&] { return CountFiles(gateway.Backups()) == 1; }, seconds(20))) << hub.Output();
    });
    ASSERT_TRUE(WaitUntil([&] { return gateway.Missing(cards) == 0; }, seconds(20))) << hub.Output();
    ASSERT_TRUE(WaitUntil([&] { return CountFiles(gateway.Backups()) == 0; }, seconds(10))) << hub.Output();
    Report("backup directory on a full file system, service down",
           "ERROR \"Backup storage exception occured\" and the punch held in memory (" + std::to_string(requeued) +
               " retries with back-off), written once space was freed, uploaded once the service was back",
           gateway.Lost(cards));
}

TEST_F(GatewayUnderFaults, ServiceSlowRefusingAndDroppingTheConnection)
{
    Gateway& gateway = *gateway_;
    HubProcess& hub = gateway.Hub();
    {
        SCOPED_TRACE("answers after the 2 s time-out: backed up, then uploaded");
        gateway.Sim().Command(R"({"cmd":"answer","endpoint":"activity","replace":true,)"
                              R"("answers":[{"status":201,"delayMs":3500},{"status":201,"delayMs":3500}]})");
        std::vector<TBytes> cards = {gateway.Tap(), gateway.Tap()};
        // The method matters. The service answers the late requests with 201 as well, so without
        // PUT those answers, which the gateway had given up on, would already count as delivery.
        ASSERT_TRUE(WaitUntil([&] { return gateway.Missing(cards, "PUT") == 0; }, seconds(25))) << hub.Output();
        EXPECT_GE(Count(hub.Output(), Line("TNA client", "Request timed out.")), 2u);
        Report("TNA service answering after the time-out",
               "\"Request timed out.\", punches backed up and uploaded (the service saw each twice)",
               gateway.Lost(cards));
    }
    {
        SCOPED_TRACE("refused with 403: dropped by the documented rule, with the ERROR line");
        gateway.Sim().Command(R"({"cmd":"answer","endpoint":"activity","replace":true,"answers":[{"status":403}]})");
        // Compared again after the sleep, so the check is that the refusal added no file, whatever
        // the folder held before.
        const std::size_t files = CountFiles(gateway.Backups());
        const TBytes card = gateway.Tap();
        ASSERT_TRUE(hub.WaitForOutput("status:\t403", seconds(10))) << hub.Output();
        EXPECT_TRUE(hub.WaitForOutput(Line("TNA client", "Buzzer signal: NoAccess"), seconds(5)));
        EXPECT_NE(hub.Output().find("Error occured on request: "), std::string::npos);
        std::this_thread::sleep_for(seconds(3));  // past one upload interval
        EXPECT_EQ(CountFiles(gateway.Backups()), files);
        EXPECT_EQ(gateway.Refused({card}), 1u);  // it reached the service, which refused it
        // Lost treats a POST answered with 4xx as accounted for, so 0 here means the card's
        // whereabouts are known and not that the service took it.
        const std::size_t lost = gateway.Lost({card});
        EXPECT_EQ(lost, 0u);
        Report("TNA service refusing a punch with 403",
               "dropped by the documented 4xx rule (1 punch; ERROR \"Error occured on request\" with the status, "
               "no-access beep), not backed up",
               lost);
    }
    {
        SCOPED_TRACE("the Socket.IO connection dropped mid-stream: offline, backed up, uploaded");
        std::vector<TBytes> cards;
        const std::size_t authorized = gateway.Authorizations();
        // This card is presented while the connection is still up and the next two after the drop.
        // Some may therefore go out directly and others through the backup, so the check below
        // accepts any method.
        cards.push_back(gateway.Tap());
        gateway.Sim().Command(R"({"cmd":"kill-sockets"})");
        cards.push_back(gateway.Tap());
        cards.push_back(gateway.Tap());
        ASSERT_TRUE(gateway.WaitForAuthorized(authorized + 1)) << hub.Output();
        ASSERT_TRUE(WaitUntil([&] { return gateway.Missing(cards) == 0; }, seconds(20))) << hub.Output();
        ASSERT_TRUE(WaitUntil([&] { return CountFiles(gateway.Backups()) == 0; }, seconds(10))) << hub.Output();
        Report("Socket.IO connection dropped mid-stream",
               "offline mode, taps backed up, reconnected, re-authorised and uploaded", gateway.Lost(cards));
    }
}

TEST_F(GatewayUnderFaults, AnotherUserOnEveryChannel)
{
    if (!kRoot) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    Gateway& gateway = *gateway_;
    HubProcess& hub = gateway.Hub();
    const std::set<std::string> devices = gateway.Devices();
    // Also guards the baseline: if the list could not be read, the set would be empty and the
    // comparison at the end would pass without checking anything.
    ASSERT_TRUE(devices.count("pn532-device")) << hub.Output();
    // Later searches start at this position, so that output of earlier tests is not taken for a
    // trace of this one.
    const std::size_t from = hub.Output().size();
    int status = 0;
    const std::string output =
        RunProber({"--marker", "intruder", "--proper", "--listen", "--wait-ms", "300"}, 65534, seconds(180), status);
    // 127 means that the exec failed, for instance because the build directory is closed to that
    // user. This says nothing about the gateway, so the test is skipped; any other non-zero status
    // fails it.
    if (status == 127) {
        GTEST_SKIP() << "user nobody cannot run " FAULT_PROBER " from this build tree";
    }
    ASSERT_EQ(status, 0) << output;
    std::size_t channels = 0;
    const long answers = ProberAnswers(output, &channels);
    EXPECT_GE(channels, 10u) << output;
    EXPECT_EQ(answers, 0) << output;
    // The absence of a log line cannot be waited for, so the hub gets a fixed time to write
    // anything that is still on its way.
    std::this_thread::sleep_for(milliseconds(500));
    // Nothing from it reached the hub: no log entry, no device, no registration.
    EXPECT_EQ(hub.Output().find("intruder", from), std::string::npos) << hub.Output().substr(from);
    const std::set<std::string> after = gateway.Devices();
    EXPECT_EQ(after.count("intruder-device"), 0u);
    std::size_t lost = 0;
    for (const auto& id : devices) {
        lost += after.count(id) == 0;
    }
    EXPECT_EQ(lost, 0u);
    Report("user nobody on all " + std::to_string(channels) + " hub channels (garbage and proper frames)",
           "every connection refused: " + std::to_string(answers) + " answers, nothing logged or stored from it", lost);
}

TEST_F(GatewayUnderFaults, GarbageOnEveryChannelAndTheInformationServer)
{
    Gateway& gateway = *gateway_;
    HubProcess& hub = gateway.Hub();
    const std::set<std::string> devices = gateway.Devices();
    ASSERT_TRUE(devices.count("pn532-device")) << hub.Output();
    const std::string tags = ReadFile((gateway.Directory() / "tags" / "tags_list.dat").string());
    const std::size_t from = hub.Output().size();
    {
        SCOPED_TRACE("every channel, as the hub's own user");
        int status = 0;
        // -1 keeps the current user, so in contrast to the test before, the hub is expected to
        // accept these connections and to answer at least some requests.
        const std::string output = RunProber({"--marker", "garbage", "--wait-ms", "300"}, -1, seconds(180), status);
        ASSERT_EQ(status, 0) << output;
        std::size_t channels = 0;
        const long answers = ProberAnswers(output, &channels);
        EXPECT_GE(channels, 10u) << output;
        ASSERT_TRUE(hub.IsRunning()) << hub.Output() << hub.Errors();
        // The bad requests were answered and logged.
        EXPECT_GT(answers, 0) << output;
        EXPECT_TRUE(WaitUntil([&] { return hub.Output().find("[ WARN ]", from) != std::string::npos; }, seconds(5)));
        const std::size_t lost = gateway.DevicesLost(devices);
        EXPECT_EQ(lost, 0u) << "of " << devices.size() << " devices";
        Report("garbage on all " + std::to_string(channels) +
                   " hub channels (noise, cut and mistyped ProtocolV1, 8 MiB frames, raw bytes)",
               "hub kept running, answered " + std::to_string(answers) + " requests, logged them", lost);
    }
    {
        SCOPED_TRACE("the information server's port");
        const std::uint16_t port = gateway.InfoPort();
        std::string noise(65536, '\0');
        for (std::size_t index = 0; index < noise.size(); ++index) {
            // A fixed formula instead of random numbers, so that a failure can be repeated with
            // the same bytes. The low 8 bits of the shifted product are kept: index 0 gives 0x00
            // and index 1 gives 0xBB.
            noise[index] = static_cast<char>((index * 2654435761u) >> 13);
        }
        // Slow clients hold their connections while the rest goes on.
        std::vector<std::unique_ptr<Tcp>> slow;
        for (int index = 0; index < 4; ++index) {
            slow.push_back(std::make_unique<Tcp>(port));
            ASSERT_TRUE(slow.back()->Connected());
            // The request has no blank line at its end, so it stays incomplete and the server has
            // to go on waiting for the rest.
            slow.back()->Send("GET /devices HTTP/1.1\r\n");
        }
        struct SCase {
            const char* name;
            std::string bytes;
        };
        const std::vector<SCase> cases = {
            {"raw noise", noise},
            {"half a request", "GET /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthoriz"},
            {"oversized header", "GET / HTTP/1.1\r\nX-Filler: " + std::string(200000, 'a') + "\r\n\r\n"},
            {"bad request line", "\x01\x02 / HTTP/9.9\r\n\r\n"},
            {"no credentials", "GET /devices HTTP/1.1\r\n\r\n"},
        };
        for (const auto& test : cases) {
            SCOPED_TRACE(test.name);
            Tcp connection(port);
            ASSERT_TRUE(connection.Connected());
            connection.Send(test.bytes);
            bool closed = false;
            // The bound of 5 s is longer than the server's time-out of 2 s, which leaves it time
            // to close a connection whose request never becomes complete.
            const std::string answer = connection.ReadAll(seconds(5), &closed);
            // Either refused with an answer or closed after the time-out, never served.
            EXPECT_TRUE(closed || answer.empty()) << answer.substr(0, 200);
            EXPECT_EQ(answer.find("pn532-device"), std::string::npos);
            // A proper request is still answered at once.
            EXPECT_EQ(gateway.InfoGet("/devices").first, 200);
        }
        for (int round = 0; round < 3; ++round) {
            for (auto& client : slow) {
                // The result is ignored on purpose: by now the server may have closed some of
                // these connections, and a failed send is then the expected outcome.
                client->Send("X");
            }
            std::this_thread::sleep_for(milliseconds(300));
        }
        EXPECT_TRUE(hub.WaitForOutput("Closed ", seconds(10), from)) << hub.Output().substr(from);
        EXPECT_TRUE(hub.WaitForOutput("connection(s) without a complete request after 2 s.", seconds(5), from));
        EXPECT_TRUE(hub.WaitForOutput("Request without a blank line within", seconds(5), from));
        const std::size_t lost = gateway.DevicesLost(devices);
        EXPECT_EQ(lost, 0u) << "of " << devices.size() << " devices";
        Report("garbage, half requests, a 200 kB header and slow clients on the information server",
               "answered 400/401 or closed after 2 s, proper requests answered throughout", lost);
    }
    // Stored data intact: the devices, the allowed list, the backup directory.
    const std::set<std::string> after = gateway.Devices();
    std::size_t lost = 0;
    for (const auto& id : devices) {
        lost += after.count(id) == 0;
    }
    EXPECT_EQ(lost, 0u);
    // The list was read before any garbage was sent and has to be the same byte for byte.
    EXPECT_EQ(ReadFile((gateway.Directory() / "tags" / "tags_list.dat").string()), tags);
    // A last tap runs the path from reader to service once more, which shows that the hub still
    // does its work and does not merely keep running.
    const TBytes card = gateway.Tap();
    EXPECT_TRUE(WaitUntil([&] { return gateway.Missing({card}) == 0; }, seconds(10))) << hub.Output();
    Report("after all the garbage", "devices and files unchanged, the next card arrived as a punch",
           lost + gateway.Lost({card}));
}

// ---- a flood of connections on the information server ------------------------

// How many descriptors the process has open; 0 when it cannot be told.
std::size_t OpenDescriptors(pid_t pid)
{
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator entry(fs::path("/proc") / std::to_string(pid) / "fd", error), end;
         !error && entry != end; entry.increment(error)) {
        ++count;
    }
    return count;
}

// A connection of the flood, from a loopback address of its own choosing,
// that never sends a byte; it notices without waiting when the server has
// closed it.
class FloodPeer {
public:
    FloodPeer(std::uint16_t port, const std::string& source) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::inet_pton(AF_INET, source.c_str(), &local.sin_addr) == 1 &&
                     ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~FloodPeer()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FloodPeer(const FloodPeer&) = delete;
    FloodPeer& operator=(const FloodPeer&) = delete;

    bool Connected() const { return connected_; }
    // Reads what is there; true once the server has closed the connection.
    bool ClosedByServer()
    {
        while (connected_ && !closed_) {
            char buffer[512];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                answer_.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            closed_ = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        return closed_;
    }
    bool Refused() const { return closed_ && answer_.rfind("HTTP/1.1 503 ", 0) == 0; }

private:
    int fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::string answer_;
};

// About a thousand connections within a few seconds, from 200 loopback
// addresses, held open while cards are tapped with the service down. Every
// descriptor the hub has is shared by all its modules; the hub's limit is set
// to what it uses plus 300 for the test, so that a server taking every
// connection would run out. The caps (32 held, 8 per address) keep the
// descriptors in check: the reader's cards are read, the punches backed up
// and uploaded, the devices stay, and the page answers again afterwards.
TEST_F(GatewayUnderFaults, InformationServerFloodedWithConnections)
{
    Gateway& gateway = *gateway_;
    HubProcess& hub = gateway.Hub();
    // A card read first: the reader's device is registered by then.
    const TBytes first = gateway.Tap();
    // Counted now: the service's record starts anew with its restart below.
    EXPECT_TRUE(WaitUntil([&] { return gateway.Missing({first}) == 0; }, seconds(10))) << hub.Output();
    const std::size_t firstLost = gateway.Lost({first});
    std::set<std::string> devices;
    ASSERT_TRUE(WaitUntil(
        [&] {
            devices = gateway.Devices();
            return devices.count("pn532-device") != 0;
        },
        seconds(20)))
        << hub.Output();
    const std::size_t from = hub.Output().size();

    // This program holds the flood's descriptors.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_cur < 4096 && own.rlim_max >= 4096) {
        own.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    }
    const pid_t pid = hub.Pid();
    const std::size_t inUse = OpenDescriptors(pid);
    ASSERT_GT(inUse, 0u);
    rlimit original{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
    rlimit tight = original;
    tight.rlim_cur = static_cast<rlim_t>(inUse + 300);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

    constexpr int kConnections = 1000;
    std::atomic<bool> holding{true};
    std::atomic<std::size_t> peak{inUse};
    std::size_t connected = 0;
    std::size_t refused = 0;
    std::size_t closed = 0;
    milliseconds floodTime{0};
    std::thread flood([&] {
        const auto sample = [&] { peak = std::max<std::size_t>(peak, OpenDescriptors(pid)); };
        std::vector<std::unique_ptr<FloodPeer>> peers;
        const auto start = Clock::now();
        for (int index = 0; index < kConnections; ++index) {
            peers.push_back(
                std::make_unique<FloodPeer>(gateway.InfoPort(), "127.0.2." + std::to_string(1 + index % 200)));
            connected += peers.back()->Connected();
            if (index % 100 == 99) {
                sample();
                std::this_thread::sleep_for(milliseconds(250));
            }
        }
        floodTime = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        while (holding) {
            sample();
            std::this_thread::sleep_for(milliseconds(100));
        }
        // The last ones held are closed as idle within the time-out.
        WaitUntil(
            [&] {
                closed = 0;
                for (auto& peer : peers) {
                    closed += peer->ClosedByServer();
                }
                return closed == peers.size();
            },
            seconds(10));
        for (auto& peer : peers) {
            refused += peer->Refused();
        }
    });

    std::vector<TBytes> cards;
    gateway.RestartService([&] {
        std::this_thread::sleep_for(milliseconds(500));  // the flood under way
        for (int tap = 0; tap < 3; ++tap) {
            cards.push_back(gateway.Tap());
        }
        EXPECT_TRUE(WaitUntil([&] { return CountFiles(gateway.Backups()) >= cards.size(); }, seconds(10)))
            << hub.Output().substr(from);
        holding = false;
        flood.join();
    });
    if (flood.joinable()) {
        holding = false;
        flood.join();
    }
    ::prlimit(pid, RLIMIT_NOFILE, &original, nullptr);

    ASSERT_TRUE(WaitUntil([&] { return gateway.Missing(cards, "PUT") == 0; }, seconds(20))) << hub.Output();
    ASSERT_TRUE(WaitUntil([&] { return CountFiles(gateway.Backups()) == 0; }, seconds(10))) << hub.Output();
    EXPECT_EQ(connected, static_cast<std::size_t>(kConnections));
    EXPECT_GE(refused, static_cast<std::size_t>(kConnections) - 200) << "most of the flood refused with 503";
    EXPECT_EQ(closed, static_cast<std::size_t>(kConnections)) << "idle ones closed too";
    EXPECT_LT(peak, inUse + 300) << "the hub never reached its descriptor limit";
    EXPECT_EQ(hub.Output().find("Too many open files", from), std::string::npos) << hub.Output().substr(from);
    EXPECT_TRUE(HasLevelLine(hub.Output().substr(from), "WARN", "Info Server", "Refused "));
    EXPECT_EQ(gateway.InfoGet("/").first, 200);
    const std::size_t devicesLost = gateway.DevicesLost(devices);
    const std::size_t punchesLost = gateway.Lost(cards) + firstLost;
    const std::size_t lost = devicesLost + punchesLost;
    EXPECT_EQ(devicesLost, 0u) << "of " << devices.size() << " devices";
    EXPECT_EQ(punchesLost, 0u);
    Report(std::to_string(kConnections) + " connections to the information server in " +
               std::to_string(floodTime.count()) +
               " ms from 200 addresses, held, while 3 cards were tapped with the "
               "service down",
           std::to_string(refused) + " refused with 503 at once, the rest closed as idle; hub descriptors peaked at " +
               std::to_string(peak) + " (" + std::to_string(inUse) + " before, limit " + std::to_string(inUse + 300) +
               "); cards read, punches backed up and uploaded, devices kept, page " + "answering afterwards",
           lost);
}

// ---- impersonation of a channel's peer by another user ---------------------------

// The impersonation report's last line, "impersonation tries <n> bound <b>
// connected <c> sent <s> received <r>"; all -1 when missing.
struct SImpersonation {
    long tries = -1;
    long bound = -1;
    long connected = -1;
    long sent = -1;
    long received = -1;
};

SImpersonation ImpersonationTotals(const std::string& output)
{
    SImpersonation totals;
    const std::size_t at = output.find("impersonation tries ");
    if (at == std::string::npos ||
        std::sscanf(output.c_str() + at, "impersonation tries %ld bound %ld connected %ld sent %ld received %ld",
                    &totals.tries, &totals.bound, &totals.connected, &totals.sent, &totals.received) != 5) {
        return SImpersonation{};
    }
    return totals;
}

// User nobody plays the reader module's peer and the hub's: it binds the
// reader's report and command addresses, those of a device without channels
// (as after the hub released them, or while the hub restarts) and the hub's
// shared ones, and connects to each, while a card is punched. The channels'
// socket files lie in the hub's runtime directory (mode 0700), so every try
// is refused: no tag id or command goes to the intruder, nothing of it to
// the hub, and the card still arrives.
TEST_F(GatewayUnderFaults, ImpersonationAsAnotherUser)
{
    if (!kRoot) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    Gateway& gateway = *gateway_;
    HubProcess& hub = gateway.Hub();
    const std::set<std::string> devices = gateway.Devices();
    ASSERT_TRUE(devices.count("pn532-device")) << hub.Output();
    const std::size_t from = hub.Output().size();
    int status = 0;
    std::string output;
    std::thread intruder([&] {
        output = RunProber({"--marker", "impostor", "--impersonate", "pn532-device", "--wait-ms", "1500"}, 65534,
                           seconds(120), status);
    });
    // Reports and commands flow meanwhile.
    std::this_thread::sleep_for(milliseconds(300));
    const TBytes card = gateway.Tap();
    intruder.join();
    if (status == 127) {
        GTEST_SKIP() << "user nobody cannot run " FAULT_PROBER " from this build tree";
    }
    ASSERT_EQ(status, 0) << output;
    std::cout << output;
    const SImpersonation totals = ImpersonationTotals(output);
    EXPECT_EQ(totals.tries, 9 * 4) << output;
    EXPECT_EQ(totals.bound, 0) << output;
    EXPECT_EQ(totals.connected, 0) << output;
    EXPECT_EQ(totals.sent, 0) << output;
    EXPECT_EQ(totals.received, 0) << output;
    // Every bind and connect was refused for want of access to the directory.
    EXPECT_EQ(Count(output, "refused (Permission denied)"), 9u * 3) << output;
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(hub.Output().find("impostor", from), std::string::npos) << hub.Output().substr(from);
    EXPECT_TRUE(hub.IsRunning());
    EXPECT_TRUE(WaitUntil([&] { return gateway.Missing({card}) == 0; }, seconds(10))) << hub.Output();
    // The device it went for is still the hub's, and its punch arrived.
    const bool readerKept = WaitUntil([&] { return gateway.Devices().count("pn532-device") == 1; }, seconds(10));
    EXPECT_TRUE(readerKept);
    const std::size_t lost = gateway.Lost({card}) + (readerKept ? 0 : 1);
    EXPECT_EQ(lost, 0u);
    Report("user nobody binds and connects as the reader's and the hub's peer (" + std::to_string(totals.tries) +
               " tries on 9 channels, one device released) during a punch",
           "every bind and connect refused (EACCES, runtime directory 0700): bound " + std::to_string(totals.bound) +
               ", connected " + std::to_string(totals.connected) + ", received " + std::to_string(totals.received) +
               ", nothing reached the hub, the punch arrived",
           lost);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// ---- BLE advertising flood at the line rate ------------------------------------
// Last of the suite: the flood's random advertisers stay in the device table
// for their minute of validity, which the tests above count devices across.

// The resident set of a process in KiB (VmRSS); 0 when unreadable.
std::size_t ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            return static_cast<std::size_t>(std::stoul(line.substr(6)));
        }
    }
    return 0;
}

// The module reports random advertisers as fast as 115200 baud carries them
// (about 260 frames a second) for 60 s while app-securebeacon keeps sending
// beacon frame updates (178, one per beacon report, every 5 s). The hub's
// memory stays flat after a warm-up (queues bounded, the BLE device cap
// holds) and the updates keep reaching the module: each one goes out only
// after the one before it was answered, through the same line.
TEST_F(GatewayUnderFaults, BleAdvertisingFloodAtLineRate)
{
    Gateway& gateway = *gateway_;
    HubProcess& hub = gateway.Hub();
    Ktr540Simulator& module = gateway.Ktr540();
    constexpr auto kFlood = seconds(60);
    constexpr auto kWarmUp = seconds(15);
    // Growth allowed from the end of the warm-up to the end of the flood: the
    // hub's own settling after the warm-up measured 0.3 to 1.1 MiB.
    constexpr std::size_t kMarginKiB = 2048;
    const auto updates = [&] {
        std::size_t count = 0;
        for (const auto& command : module.Commands()) {
            count += command.id == 178 ? 1 : 0;
        }
        return count;
    };
    ASSERT_TRUE(WaitUntil([&] { return module.IsDiscovering() && updates() > 0; }, seconds(30))) << hub.Output();

    module.StartLineRateFlood(115200, 31);
    const auto started = Clock::now();
    std::this_thread::sleep_for(kWarmUp);
    const std::size_t warm = ResidentKiB(hub.Pid());
    ASSERT_GT(warm, 0u);
    std::size_t peak = warm;
    std::size_t seen = updates();
    const std::size_t atWarm = seen;
    auto lastUpdate = Clock::now();
    std::string series = std::to_string(warm);  // VmRSS in KiB, every 5 s
    auto nextSample = Clock::now() + seconds(5);
    while (Clock::now() - started < kFlood) {
        std::this_thread::sleep_for(milliseconds(500));
        const std::size_t resident = ResidentKiB(hub.Pid());
        peak = resident > peak ? resident : peak;
        if (Clock::now() >= nextSample) {
            series += " " + std::to_string(resident);
            nextSample += seconds(5);
        }
        const std::size_t now = updates();
        if (now > seen) {
            seen = now;
            lastUpdate = Clock::now();
        }
    }
    const std::size_t end = ResidentKiB(hub.Pid());
    const std::size_t frames = module.FloodFramesSent();
    const auto sinceUpdate = std::chrono::duration_cast<milliseconds>(Clock::now() - lastUpdate);
    module.StopLineRateFlood();
    ASSERT_TRUE(hub.IsRunning()) << hub.Errors();

    // The line was full: at least 200 of the 260 frames a second went out.
    EXPECT_GE(frames, 200u * static_cast<std::size_t>(kFlood.count())) << frames;
    // Under AddressSanitizer freed memory waits in its quarantine (up to
    // 256 MiB), so the resident set says nothing there about the queue.
    if (!kAddressSanitizer) {
        EXPECT_LE(end, warm + kMarginKiB)
            << "VmRSS " << warm << " KiB after the warm-up, " << end << " KiB at the end; every 5 s: " << series;
        EXPECT_LE(peak, warm + kMarginKiB) << "peak VmRSS " << peak << " KiB";
    }
    std::printf("hub VmRSS during the flood (KiB, every 5 s from the warm-up): %s\n", series.c_str());
    // A beacon report every 5 s: updates throughout, the last one recent.
    EXPECT_GE(seen - atWarm, 6u) << hub.Output().substr(hub.Output().size() > 20000 ? hub.Output().size() - 20000 : 0);
    EXPECT_LE(sinceUpdate, milliseconds(12000));
    // Discovery still runs after the flood: the steady advertiser is reported.
    const std::string discovered = "KTR540: Device discovered:\t0xAABBCCDDEEFF";
    const std::size_t before = Count(hub.Output(), discovered);
    EXPECT_TRUE(WaitUntil([&] { return Count(hub.Output(), discovered) > before; }, seconds(10)));
    Report("BLE advertising flood at line rate for 60 s (" + std::to_string(frames) + " reports)",
           "hub VmRSS " + std::to_string(warm) + " KiB after a 15 s warm-up, " + std::to_string(end) +
               " KiB at the end (peak " + std::to_string(peak) + "), " + std::to_string(seen - atWarm) +
               " beacon frame updates reached the module, the last " + std::to_string(sinceUpdate.count() / 1000) +
               " s before the end",
           0);
}

}  // namespace
