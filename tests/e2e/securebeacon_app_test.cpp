// app-securebeacon in a real hub with di-ktr540 on the simulated KTR540
// module; the simulator's record of the commands it received is the ground
// truth.
//
// First hub: the real di-securebeacon. The module receives the configuration
// sequence with the first report, then one advertising data command per
// report carrying the report before it; every secure frame in them decrypts
// with the receiving routines to the half-minute in which it was built.
//
// Second hub: a scripted secure beacon interface (securebeacon-app/), so
// the test decides every report: reports stored before the module device is
// discovered (the port answers nothing until the simulator takes it over), a
// new major and minor as a restarted interface draws them, a change of only
// one, a report that cannot be read, a report without "advertising_frame",
// an id of seven hexadecimal digits, and a module that restarts (configured
// again at once from the stored report).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HubClient.h"
#include "HubProcess.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/ipc/ProtocolV1.h"
#include "tarnweld/securebeacon/SecureFrames.h"
#include "tarnweld/sim/Ktr540Simulator.h"

namespace {

using namespace std::chrono_literals;
using namespace Tarnweld::Testing;
using Bytes = std::vector<std::uint8_t>;
using Tarnweld::Simulators::Ktr540Simulator;

const bool kPrivateNetwork = EnterPrivateNetwork();

constexpr const char* kApplication = "appsb-e2e";
constexpr auto kStartBound = 40s;
constexpr auto kStopBound = 60s;

// The command ids the application sends; di-ktr540's own are left out.
const std::set<std::uint8_t> kApplicationCommands = {177, 178, 182, 183, 184, 185};

std::string AppLine(const std::string& message)
{
    return "\tAppSecureBeacon:\t" + message + "\n";
}

std::size_t CountOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::vector<Ktr540Simulator::SCommand> ApplicationCommands(const Ktr540Simulator& simulator)
{
    std::vector<Ktr540Simulator::SCommand> commands;
    for (const auto& command : simulator.Commands()) {
        if (kApplicationCommands.count(command.id) != 0) {
            commands.push_back(command);
        }
    }
    return commands;
}

std::vector<std::uint8_t> Ids(const std::vector<Ktr540Simulator::SCommand>& commands)
{
    std::vector<std::uint8_t> ids;
    for (const auto& command : commands) {
        ids.push_back(command.id);
    }
    return ids;
}

std::string Hex(const Bytes& bytes)
{
    static const char* kDigits = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

Bytes Pattern(std::size_t count, std::uint8_t first)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + 3 * i);
    }
    return bytes;
}

Bytes Joined(const Bytes& first, const Bytes& second)
{
    Bytes joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    return joined;
}

// The hub's answer to an application request, as devices.
std::vector<Tarnweld::Device> Request(const std::vector<Tarnweld::Device>& devices)
{
    Tarnweld::Protocols::ProtocolV1 request;
    for (const auto& device : devices) {
        request << device;
    }
    std::vector<Tarnweld::Device> answered;
    const auto reply =
        Ask(std::string("applications/") + kApplication + "/request", {static_cast<std::string>(request)});
    if (!reply) {
        return answered;
    }
    Tarnweld::Protocols::ProtocolV1 message;
    static_cast<Tarnweld::BinaryBuffer&>(message) = *reply;
    if (message.GetUint32(true) != kMagic) {
        return answered;
    }
    while (!message.IsEnd() && Tarnweld::Device::IsInProtocol(message)) {
        Tarnweld::Device device;
        message >> device;
        answered.push_back(device);
    }
    return answered;
}

// ExitStatus, FATAL lines and sanitizer reports once the hub has stopped.
void StopHub(HubProcess& hub)
{
    hub.Signal(SIGTERM);
    ASSERT_TRUE(hub.WaitForExit(kStopBound)) << hub.Output();
    EXPECT_EQ(hub.ExitStatus(), 0);
    EXPECT_EQ(hub.Output().find("[ FATAL ]"), std::string::npos) << hub.Output();
    for (const char* mark : {"Sanitizer", "runtime error:"}) {
        EXPECT_EQ(hub.Errors().find(mark), std::string::npos) << hub.Errors();
    }
}

Bytes TestSecret()
{
    Bytes secret(32);
    for (std::size_t i = 0; i < secret.size(); ++i) {
        secret[i] = static_cast<std::uint8_t>(0x51 + 7 * i);
    }
    return secret;
}

unsigned HalfMinuteOfDay(std::time_t when)
{
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    return static_cast<unsigned>((utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec) / 30);
}

// The half-minute of the UTC day carried by an offline secure frame, read
// with the receiving routines under the key of the day of when; -1 when the
// frame does not decrypt.
int DecryptedHalfMinute(const Bytes& frame, std::time_t when, const std::uint8_t* deviceId)
{
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    std::uint8_t data[16];
    std::uint8_t length = 0;
    std::uint8_t online = 0xFF;
    std::uint8_t secureId[4];
    const int result = SecurityDecryptData3Hours(
        static_cast<std::uint16_t>(utc.tm_year + 1900), static_cast<std::uint8_t>(utc.tm_mon + 1),
        static_cast<std::uint8_t>(utc.tm_mday), static_cast<std::uint8_t>(utc.tm_hour), 24, 1, deviceId, frame.data(),
        static_cast<std::uint8_t>(frame.size()), data, &length, &online, secureId);
    if (result != 0 || online != 0 || length != 3 || data[0] != 0xB6 || (data[1] & 0xF0) != 0x40) {
        return -1;
    }
    return ((data[1] & 0x0F) << 8) | data[2];
}

}  // namespace

TEST(SecureBeaconApplication, RealBeaconReportsProgramTheModule)
{
    if (!kPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace";
    }
    TemporaryDirectory directory;
    const Bytes secret = TestSecret();
    const std::string secretFile = directory.Write("master.secret", Hex(secret) + "\n");
    ASSERT_EQ(::chmod(secretFile.c_str(), 0600), 0);
    // The first frame is built one interval after start, well after the
    // application's connector exists (the module is discovered within about
    // 3 s, plus the 2 s the application gives it).
    const std::string beaconConfig = directory.Write(
        "di-securebeacon.cfg", R"({"di-secure-beacon":{"pcb_id":305441741,"uuid":"0102030405060708090a0b0c0d0e0f10",)"
                               R"("tx_power":7,"frame_generation_interval_ms":9000,"master_secret_file":")" +
                                   secretFile + R"("}})");
    Ktr540Simulator::SOptions options;
    options.link = (directory.Path() / "ktr540").string();
    options.idleBytes = true;
    Ktr540Simulator simulator(options);
    simulator.Start();
    const std::string moduleConfig =
        directory.Write("di-ktr540.cfg", R"({"ktr540":{"uart":{"port":")" + options.link + R"("}}})");
    // No configuration for the application: the default interval, 600 ms.
    const std::string hubConfig =
        directory.Write("tarnweld-core.cfg", R"({"modules":{"path":")" + LibraryDirectory() +
                                                 R"(","list":[{"module":"app-securebeacon.so"},)"
                                                 R"({"module":"di-securebeacon.so","config":")" +
                                                 beaconConfig + R"("},{"module":"di-ktr540.so","config":")" +
                                                 moduleConfig + R"("}]}})");
    HubProcess hub({"-c", hubConfig, "-l", "DEBUG"});
    ASSERT_TRUE(hub.WaitForOutput("Service started.\n", kStartBound)) << hub.Output() << hub.Errors();
    ASSERT_TRUE(hub.WaitForOutput(AppLine("KTR540 connector ready"), 20s)) << hub.Output();

    // Three advertising data commands: the configuration's and two updates.
    // The time each one arrived bounds when its frame was built.
    std::vector<std::time_t> arrivals;
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::size_t seen = 0;
            for (const auto& command : ApplicationCommands(simulator)) {
                seen += command.id == 178 ? 1 : 0;
            }
            while (arrivals.size() < seen) {
                arrivals.push_back(std::time(nullptr));
            }
            return seen >= 3;
        },
        45s))
        << hub.Output();
    const std::string output = hub.Output();
    // The premise of an exact configuration sequence: no report before the connector.
    ASSERT_LT(output.find(AppLine("KTR540 connector ready")),
              output.find(AppLine("SecureBeacon discovery received: 1234abcd")))
        << output;

    auto commands = ApplicationCommands(simulator);
    ASSERT_GE(commands.size(), 8u);
    commands.resize(8);
    EXPECT_EQ(Ids(commands), (std::vector<std::uint8_t>{182, 178, 184, 185, 183, 177, 178, 178}));
    ASSERT_EQ(commands[0].data.size(), 6u);
    EXPECT_EQ(commands[0].data[0] & 0xC0, 0xC0);
    EXPECT_NE(output.find("\tAppSecureBeacon:\tGenerated random BT address: 0x"), std::string::npos);
    EXPECT_EQ(commands[2].data, (Bytes{0x02, 0x58}));
    EXPECT_EQ(commands[3].data, Bytes{0});
    EXPECT_EQ(commands[4].data, Bytes{7});
    EXPECT_TRUE(commands[5].data.empty());

    // The configuration carries the first report; the first update carries
    // the same (the report before the second), the next one the second.
    std::vector<Bytes> advertised;
    for (const auto& command : commands) {
        if (command.id == 178) {
            advertised.push_back(command.data);
        }
    }
    ASSERT_EQ(advertised.size(), 3u);
    EXPECT_EQ(advertised[1], advertised[0]);
    EXPECT_NE(advertised[2], advertised[1]);

    const Bytes uuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::uint8_t deviceId[4] = {0x12, 0x34, 0xAB, 0xCD};
    SecuritySetMasterSecret(secret.data());
    for (std::size_t index = 0; index < advertised.size(); ++index) {
        SCOPED_TRACE("advertising data " + std::to_string(index));
        const Bytes& data = advertised[index];
        ASSERT_EQ(data.size(), 58u);
        // The iBeacon structure of this beacon, then the secure frame.
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 6), (Bytes{0x1A, 0xFF, 0x4C, 0x00, 0x02, 0x15}));
        EXPECT_EQ(Bytes(data.begin() + 6, data.begin() + 22), uuid);
        const Bytes frame(data.end() - 29, data.end());
        const std::time_t arrived = arrivals[index];
        int halfMinute = DecryptedHalfMinute(frame, arrived, deviceId);
        if (halfMinute < 0) {  // built just before midnight UTC
            halfMinute = DecryptedHalfMinute(frame, arrived - 60, deviceId);
        }
        ASSERT_GE(halfMinute, 0) << Hex(frame);
        // Built at most one frame interval (9 s) before it arrived.
        const unsigned distance = (HalfMinuteOfDay(arrived) + 2880 - static_cast<unsigned>(halfMinute)) % 2880;
        EXPECT_LE(distance, 1u) << halfMinute << " carried, " << HalfMinuteOfDay(arrived) << " on arrival";
    }
    SecurityClearMasterSecret();

    EXPECT_NE(output.find(AppLine("Can't load 'advertising_interval_ms' from config. Using default [600]")),
              std::string::npos);
    EXPECT_NE(output.find(AppLine("Using 'advertising_interval_ms' 600")), std::string::npos);
    EXPECT_GE(CountOf(output, AppLine("KTR540 discovery received")), 1u);
    StopHub(hub);
}

namespace {

struct SReport {
    std::string id;
    Bytes advertisingFrame;  // none when empty
    Bytes secureData;        // none when empty
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::int32_t txPower = 5;
    bool withNumbers = true;
};

// Has the scripted interface report one secure beacon device.
void Report(const SReport& report)
{
    Tarnweld::Device script("beacon-script");
    script.SetCommand("id", report.id);
    if (!report.advertisingFrame.empty()) {
        script.SetCommand("advertising_frame", report.advertisingFrame);
    }
    if (!report.secureData.empty()) {
        script.SetCommand("secure_data", report.secureData);
    }
    if (report.withNumbers) {
        script.SetCommand("major", report.major);
        script.SetCommand("minor", report.minor);
        script.SetCommand("tx_power", report.txPower);
    }
    ASSERT_EQ(Request({script}).size(), 1u);
}

}  // namespace

TEST(SecureBeaconApplication, ScriptedReportsAgainstTheModuleRecord)
{
    if (!kPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace";
    }
    TemporaryDirectory directory;
    const std::string link = (directory.Path() / "ktr540").string();
    // A port that answers nothing: di-ktr540 opens it, but the module device
    // is not reported until the simulator takes the port over.
    int silentMaster = -1;
    int silentSlave = -1;
    char silentName[128] = {};
    ASSERT_EQ(::openpty(&silentMaster, &silentSlave, silentName, nullptr, nullptr), 0);
    // The hub must not inherit the master, or closing it here would not end the port.
    ::fcntl(silentMaster, F_SETFD, FD_CLOEXEC);
    termios attributes{};
    ASSERT_EQ(::tcgetattr(silentSlave, &attributes), 0);
    ::cfmakeraw(&attributes);
    ::tcsetattr(silentSlave, TCSANOW, &attributes);
    ::close(silentSlave);
    ASSERT_EQ(::symlink(silentName, link.c_str()), 0);

    const std::string moduleConfig =
        directory.Write("di-ktr540.cfg", R"({"ktr540":{"uart":{"port":")" + link + R"("}}})");
    const std::string appConfig =
        directory.Write("app-securebeacon.cfg", R"({"app-secure-beacon":{"advertising_interval_ms":10240}})");
    const std::string hubConfig = directory.Write(
        "tarnweld-core.cfg", R"({"modules":{"path":")" + LibraryDirectory() +
                                 R"(","list":[{"module":"app-securebeacon.so","config":")" + appConfig +
                                 R"("},{"module":"e2e-appsb-beacons.so"},{"module":"di-ktr540.so","config":")" +
                                 moduleConfig + R"("}]}})");
    HubProcess hub({"-c", hubConfig, "-l", "DEBUG"});
    ASSERT_TRUE(hub.WaitForOutput("Service started.\n", kStartBound)) << hub.Output() << hub.Errors();
    ASSERT_EQ(Ask("applications/register", {kApplication}), std::optional<std::string>("OK"));
    ASSERT_TRUE(WaitUntil(
        [] {
            const auto devices = Request({Tarnweld::Device("beacon-script")});
            return devices.size() == 1 && devices[0].HasState("ready");
        },
        10s));

    const std::string received = AppLine("SecureBeacon discovery received: 1234abcd");
    const auto reportsHandled = [&](std::size_t count) {
        return WaitUntil([&] { return CountOf(hub.Output(), received) >= count; }, 10s);
    };
    const Bytes frames[7] = {{}, Pattern(29, 0x10), Pattern(29, 0x20), Pattern(29, 0x30), Pattern(29, 0x40),
                             {}, Pattern(29, 0x60)};
    const Bytes secure[7] = {{},
                             Pattern(29, 0x90),
                             Pattern(29, 0xA0),
                             Pattern(29, 0xB0),
                             Pattern(29, 0xC0),
                             Pattern(29, 0xD0),
                             Pattern(29, 0xE0)};

    // A beacon id of seven hexadecimal digits reaches the hub but not the
    // application; the first report of 1234abcd is stored without a module.
    Report({"234abcd", frames[1], secure[1], 1, 1});
    Report({"1234abcd", frames[1], secure[1], 1, 1});
    ASSERT_TRUE(reportsHandled(1)) << hub.Output();

    // The simulator takes the port over: di-ktr540 finds the port gone,
    // reopens it, and the module device is reported.
    Ktr540Simulator::SOptions options;
    options.link = link;
    options.idleBytes = true;
    Ktr540Simulator simulator(options);
    ::close(silentMaster);
    ASSERT_TRUE(hub.WaitForOutput("Port lost; reopening it until it returns.", 15s)) << hub.Output() << hub.Errors();
    simulator.Start();
    ASSERT_TRUE(hub.WaitForOutput(AppLine("KTR540 connector ready"), 30s)) << hub.Output();
    EXPECT_TRUE(ApplicationCommands(simulator).empty());

    const auto commandsAfter = [&](std::size_t count) {
        EXPECT_TRUE(WaitUntil([&] { return ApplicationCommands(simulator).size() >= count; }, 10s)) << hub.Output();
        return ApplicationCommands(simulator);
    };

    // The first report with the connector: the configuration with its own
    // frames, then the frames of the report stored before it.
    Report({"1234abcd", frames[2], secure[2], 1, 1, 5});
    auto commands = commandsAfter(7);
    ASSERT_EQ(Ids(commands), (std::vector<std::uint8_t>{182, 178, 184, 185, 183, 177, 178}));
    const Bytes firstAddress = commands[0].data;
    ASSERT_EQ(firstAddress.size(), 6u);
    EXPECT_EQ(firstAddress[0] & 0xC0, 0xC0);
    EXPECT_EQ(commands[1].data, Joined(frames[2], secure[2]));
    EXPECT_EQ(commands[2].data, (Bytes{0x28, 0x00}));  // 10240 ms, high byte first
    EXPECT_EQ(commands[3].data, Bytes{0});
    EXPECT_EQ(commands[4].data, Bytes{5});
    EXPECT_TRUE(commands[5].data.empty());
    EXPECT_EQ(commands[6].data, Joined(frames[1], secure[1]));

    // Only the major changes: no new address.
    Report({"1234abcd", frames[3], secure[3], 2, 1});
    commands = commandsAfter(8);
    ASSERT_EQ(commands.size(), 8u);
    EXPECT_EQ(commands[7].id, 178);
    EXPECT_EQ(commands[7].data, Joined(frames[2], secure[2]));

    // A restarted interface draws a new major and minor: a new address first.
    Report({"1234abcd", frames[4], secure[4], 3, 3});
    commands = commandsAfter(10);
    ASSERT_EQ(commands.size(), 10u);
    EXPECT_EQ(commands[8].id, 182);
    ASSERT_EQ(commands[8].data.size(), 6u);
    EXPECT_EQ(commands[8].data[0] & 0xC0, 0xC0);
    EXPECT_NE(commands[8].data, firstAddress);
    EXPECT_EQ(commands[9].id, 178);
    EXPECT_EQ(commands[9].data, Joined(frames[3], secure[3]));
    // The log travels apart from the commands and may come in later.
    EXPECT_TRUE(hub.WaitForOutput(AppLine("BT address randomization invoked."), 10s));

    // A report that cannot be read (frames without the numbers) is logged;
    // the worker goes on, and the stored report stays: the next report
    // (same major and minor as the stored one) sends the stored frames.
    Report({"1234abcd", frames[4], secure[4], 0, 0, 0, false});
    ASSERT_TRUE(hub.WaitForOutput("\tAppSecureBeacon:\tHandling of device 1234abcd failed: ", 10s)) << hub.Output();
    Report({"1234abcd", Pattern(29, 0x50), Pattern(29, 0x58), 3, 3});
    commands = commandsAfter(11);
    ASSERT_EQ(commands.size(), 11u);
    EXPECT_EQ(commands[10].id, 178);
    EXPECT_EQ(commands[10].data, Joined(frames[4], secure[4]));

    // A report without "advertising_frame" is stored with empty frames and
    // sends nothing; the next report therefore advertises nothing (and, its
    // major and minor read as 0 before, gets a new address).
    Report({"1234abcd", frames[5], secure[5], 4, 4});
    ASSERT_TRUE(reportsHandled(7)) << hub.Output();
    Report({"1234abcd", frames[6], secure[6], 4, 4});
    commands = commandsAfter(13);
    ASSERT_EQ(commands.size(), 13u);
    EXPECT_EQ(commands[11].id, 182);
    EXPECT_EQ(commands[12].id, 178);
    EXPECT_TRUE(commands[12].data.empty());

    // The module restarts (the simulator killed and started again on the
    // same path): once di-ktr540 reports it booted, the application
    // configures it again at once from the stored report, after the module's
    // own start-up commands.
    simulator.Kill();
    simulator.ClearCommands();
    ASSERT_TRUE(WaitUntil([&] { return CountOf(hub.Output(), "Port lost; reopening it until it returns.") >= 2; }, 15s))
        << hub.Output();
    simulator.Start();
    ASSERT_TRUE(WaitUntil([&] { return ApplicationCommands(simulator).size() >= 6; }, 30s)) << hub.Output();
    const auto all = simulator.Commands();
    ASSERT_GE(all.size(), 9u);
    EXPECT_EQ(Ids({all.begin(), all.begin() + 3}), (std::vector<std::uint8_t>{0x0F, 0xA1, 0x02}));
    commands = ApplicationCommands(simulator);
    ASSERT_EQ(Ids(commands), (std::vector<std::uint8_t>{182, 178, 184, 185, 183, 177}));
    ASSERT_EQ(commands[0].data.size(), 6u);
    EXPECT_EQ(commands[0].data[0] & 0xC0, 0xC0);
    EXPECT_EQ(commands[1].data, Joined(frames[6], secure[6]));
    EXPECT_EQ(commands[2].data, (Bytes{0x28, 0x00}));
    EXPECT_EQ(commands[3].data, Bytes{0});
    EXPECT_EQ(commands[4].data, Bytes{5});
    EXPECT_TRUE(commands[5].data.empty());
    EXPECT_TRUE(hub.WaitForOutput(AppLine("KTR540 restarted"), 5s)) << hub.Output();
    EXPECT_TRUE(hub.WaitForOutput(AppLine("KTR540 configured again from the stored report"), 5s)) << hub.Output();
    // The next report goes on from there.
    Report({"1234abcd", Pattern(29, 0x70), Pattern(29, 0x78), 4, 4});
    commands = commandsAfter(7);
    ASSERT_EQ(commands.size(), 7u);
    EXPECT_EQ(commands[6].id, 178);
    EXPECT_EQ(commands[6].data, Joined(frames[6], secure[6]));

    const std::string output = hub.Output();
    EXPECT_NE(output.find("New device discovered: 234abcd"), std::string::npos) << output;
    EXPECT_EQ(output.find(AppLine("SecureBeacon discovery received: 234abcd")), std::string::npos);
    EXPECT_NE(output.find(AppLine("Using 'advertising_interval_ms' 10240")), std::string::npos);
    EXPECT_EQ(output.find("\tAppSecureBeacon:\tCan't load 'advertising_interval_ms'"), std::string::npos);
    EXPECT_TRUE(hub.IsRunning());
    StopHub(hub);
    // Both major and minor changed twice: after the restart and after the
    // report without frames.
    EXPECT_EQ(CountOf(hub.Output(), AppLine("BT address randomization invoked.")), 2u);
}
