// A real tarnweld-core loads di-ktr540 on the simulated KTR540 module: the
// module's own device and the BLE devices it discovers reach the hub's
// cache, an application's command reaches the module byte for byte, a
// flood of addresses is capped, the port can vanish and come back, and
// discovered devices expire once they stop advertising; a port absent when
// the hub starts is opened once it appears.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/HubClient.h"
#include "support/HubProcess.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/ipc/ProtocolV1.h"
#include "tarnweld/sim/Ktr540Simulator.h"

namespace {

// Runs while the globals are initialized, before main and so before gtest runs the test; the test
// body reads the result and skips when it is false.
const bool kPrivateNetwork = Tarnweld::Testing::EnterPrivateNetwork();

using std::chrono::milliseconds;
using std::chrono::seconds;
using Bytes = std::vector<std::uint8_t>;
using Tarnweld::Simulators::Ktr540Simulator;

// The leading tab and the closing newline are part of the match, so a longer message that merely
// begins alike does not count.
std::string ModuleLine(const std::string& message)
{
    return "\tDIKTR540:\t" + message + "\n";
}

std::string HubLine(const std::string& message)
{
    return "\tTarnweldCore:\t" + message + "\n";
}

// The start of such a line, for counting lines that begin alike.
std::string HubLineStart(const std::string& message)
{
    return "\tTarnweldCore:\t" + message;
}

// Counts without overlap, since each search resumes behind the last match: "aa" is found twice in
// "aaaa". The part must not be empty, or the position would never advance and the loop would not
// end.
std::size_t CountOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Polls every 50 ms. The condition is tested before the deadline, so it runs at least once even
// when the bound is zero or negative; a slow condition can overrun the bound.
bool WaitUntil(const std::function<bool()>& condition, milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
}

// The cached devices, as an application asks for them.
std::vector<Tarnweld::Device> Request(const std::string& application, const std::vector<Tarnweld::Device>& devices)
{
    Tarnweld::Protocols::ProtocolV1 request;
    for (const auto& device : devices) {
        request << device;
    }
    // The same exchange carries commands: a device with a command set goes out like a plain query,
    // and the caller may ignore the answer.
    const auto reply =
        Tarnweld::Testing::Ask("applications/" + application + "/request", {static_cast<std::string>(request)});
    std::vector<Tarnweld::Device> answered;
    if (!reply) {
        ADD_FAILURE() << "no reply from the hub";
        return answered;
    }
    Tarnweld::Protocols::ProtocolV1 message;
    // The reply is assigned through the base class so that its bytes can be read back with the
    // protocol's own operators.
    static_cast<Tarnweld::BinaryBuffer&>(message) = *reply;
    if (message.GetUint32(true) != Tarnweld::Testing::kMagic) {
        ADD_FAILURE() << "reply without ProtocolV1 header";
        return answered;
    }
    // Stops at the end of the reply or at the first item that is not a device; the devices read up
    // to there are returned.
    while (!message.IsEnd() && Tarnweld::Device::IsInProtocol(message)) {
        Tarnweld::Device device;
        message >> device;
        answered.push_back(device);
    }
    return answered;
}

}  // namespace

TEST(Ktr540EndToEnd, ModuleDevicesCommandsFloodPortLossAndExpiry)
{
    if (!kPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace";
    }
    Tarnweld::Testing::TemporaryDirectory directory;
    Ktr540Simulator::SOptions options;
    // The module config names this path as its port, and the line expected after the port's return
    // quotes it again.
    options.link = (directory.Path() / "ktr540").string();
    // The high byte comes before the dot and the low byte after it: 0x0006 is expected as "0.6"
    // and 0x0A00 as "10.0".
    options.protocolVersion = 0x0006;
    options.firmwareVersion = 0x0A00;
    options.advertisingInterval = milliseconds(500);
    options.idleBytes = true;
    Ktr540Simulator simulator(options);
    const Bytes advertising = {0x02, 0x01, 0x06, 0x03, 0x03, 0x0F, 0x18};
    simulator.SetAdvertisers({{{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, -60, advertising}});
    simulator.Start();

    // The cap of 64 is what the flood counts below rest on. The minimum of -90 lies under both
    // signal strengths the test sends, -60 and -40.
    const std::string moduleConfig = directory.Write(
        "di-ktr540.cfg", R"({"ktr540":{"uart":{"port":")" + options.link +
                             R"("},"max_ble_devices":64,"observer":{"scan":{"parameters":{"window_ms":15,)"
                             R"("interval_ms":20},"filters":[],"rssi_min":-90}}}})");
    const std::string hubConfig = directory.Write(
        "tarnweld-core.cfg", R"({"modules":{"path":")" + Tarnweld::Testing::LibraryDirectory() +
                                 R"(","list":[{"module":"di-ktr540.so","config":")" + moduleConfig + R"("}]}})");
    Tarnweld::Testing::HubProcess hub({"-c", hubConfig, "-l", "DEBUG"});
    ASSERT_TRUE(hub.WaitForOutput("Service started.\n", seconds(30))) << hub.Output() << hub.Errors();
    ASSERT_EQ(Tarnweld::Testing::Ask("applications/register", {"ktr540-e2e-app"}), std::string("OK"));

    // The module's own device: boot loader first, then the versions.
    ASSERT_TRUE(hub.WaitForOutput(ModuleLine("KTR540: bootloader ver: 2.3"), seconds(15))) << hub.Output();
    ASSERT_TRUE(hub.WaitForOutput(ModuleLine("KTR540: prot ver: 0.6, fw ver: 10.0"), seconds(5))) << hub.Output();
    std::vector<Tarnweld::Device> cached;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // The size is tested before the element is touched, so an empty answer only means
            // another try. The last answer stays in the outer variable for the checks that follow.
            cached = Request("ktr540-e2e-app", {Tarnweld::Device("KTR540")});
            return cached.size() == 1 && cached[0].HasState("fw");
        },
        seconds(5)));
    EXPECT_EQ(cached[0].GetState("bootloader").GetProperty<std::string>(), "2.3");
    EXPECT_EQ(cached[0].GetState("prot").GetProperty<std::string>(), "0.6");
    EXPECT_EQ(cached[0].GetState("fw").GetProperty<std::string>(), "10.0");
    EXPECT_EQ(cached[0].GetValidity(), 0xFFFFFFFFu);

    // A discovered device.
    ASSERT_TRUE(hub.WaitForOutput(HubLine("New device discovered: 0xAABBCCDDEEFF"), seconds(10))) << hub.Output();
    cached = Request("ktr540-e2e-app", {Tarnweld::Device("0xAABBCCDDEEFF")});
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached[0].GetType(), "ble_device");
    // The expiry checks at the end build on this validity; the module's own device carries the
    // largest 32-bit value instead.
    EXPECT_EQ(cached[0].GetValidity(), 60u);
    ASSERT_TRUE(cached[0].HasData("rssi"));
    EXPECT_EQ(cached[0].GetData("rssi").GetProperty<std::int32_t>(), -60);
    EXPECT_EQ(cached[0].GetData("ad").GetProperty<Bytes>(), advertising);

    // An application's raw command reaches the module byte for byte.
    Bytes content(58);
    // Runs from 0xC0 to 0xF9 without a repeat, so a shifted, swapped or missing byte shows in the
    // comparison.
    for (std::size_t index = 0; index < content.size(); ++index) {
        content[index] = static_cast<std::uint8_t>(0xC0 + index);
    }
    Tarnweld::Device command("KTR540");
    // The command name is the decimal id: 178 is the 0xB2 awaited below.
    command.SetCommand("178", content);
    Request("ktr540-e2e-app", {command});
    ASSERT_TRUE(simulator.WaitForCommand(0xB2, seconds(5))) << hub.Output();
    for (const auto& received : simulator.Commands()) {
        if (received.id == 0xB2) {
            EXPECT_EQ(received.data, content);
        }
    }

    // A flood of random addresses: the hub holds at most the cap, and the
    // module warns once.
    const auto flooded = std::chrono::steady_clock::now();
    simulator.Flood(1000);
    const std::string discoveredLine = "KTR540: Device discovered:\t0x";
    // Logged for addresses beyond the cap too, so 1000 lines show that the module got through the
    // flood. The tab keeps the hub's own discovery lines out of this count.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(hub.Output(), discoveredLine) >= 1000; }, seconds(40)))
        << CountOf(hub.Output(), discoveredLine);
    std::this_thread::sleep_for(milliseconds(500));
    // The steady advertiser holds one of the 64 slots, which leaves 63 for flooded addresses. The
    // "0x" leaves out the module's own device.
    EXPECT_EQ(CountOf(hub.Output(), HubLineStart("New device discovered: 0x")), 64u);
    EXPECT_EQ(CountOf(hub.Output(), "BLE device limit of 64 reached"), 1u);

    // The port vanishes and comes back under the same path.
    simulator.Kill();
    ASSERT_TRUE(hub.WaitForOutput(ModuleLine("KTR540: Port lost; reopening it until it returns."), seconds(10)))
        << hub.Output();
    std::this_thread::sleep_for(milliseconds(1500));
    // Cleared before the restart, so the 0x04 awaited below can only have been sent after the port
    // came back.
    simulator.ClearCommands();
    simulator.Start();
    // The output accumulates over the whole run: the first of the two lines dates from the initial
    // start.
    ASSERT_TRUE(
        WaitUntil([&] { return CountOf(hub.Output(), ModuleLine("KTR540: bootloader ver: 2.3")) == 2; }, seconds(20)))
        << hub.Output();
    EXPECT_EQ(CountOf(hub.Output(), ModuleLine("KTR540: Port '" + options.link + "' reopened.")), 1u);
    EXPECT_EQ(CountOf(hub.Output(), "Port lost; reopening it until it returns."), 1u);
    ASSERT_TRUE(simulator.WaitForCommand(0x04, seconds(10)));

    // The flooded devices stop advertising and expire after their 60 s; the
    // advertising one stays. Their slots are free again afterwards.
    ASSERT_TRUE(
        WaitUntil([&] { return CountOf(hub.Output(), HubLineStart("Device lost: 0x")) >= 63; },
                  seconds(80) - std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - flooded)))
        << CountOf(hub.Output(), HubLineStart("Device lost: 0x"));
    // Guards against expiry that comes too early, with 5 s of slack below the validity of 60.
    EXPECT_GE(std::chrono::steady_clock::now() - flooded, seconds(55));
    EXPECT_EQ(CountOf(hub.Output(), HubLine("Device lost: 0xAABBCCDDEEFF")), 0u);
    // The address leads the frame, and -40 travels as its two's complement byte, 0xD8. With the
    // cap reached earlier, this discovery needs a freed slot.
    simulator.SendFrame(0x06, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, static_cast<std::uint8_t>(-40), 0x02, 0x01, 0x06});
    EXPECT_TRUE(hub.WaitForOutput(HubLine("New device discovered: 0x112233445566"), seconds(5))) << hub.Output();

    hub.Signal(SIGTERM);
    ASSERT_TRUE(hub.WaitForExit(seconds(40))) << hub.Output();
    EXPECT_EQ(hub.ExitStatus(), 0);
    EXPECT_EQ(CountOf(hub.Output(), "[ FATAL ]"), 0u) << hub.Output();
    // Sanitizer reports go to the error stream and carry this word in their names, as in
    // AddressSanitizer.
    EXPECT_EQ(CountOf(hub.Errors(), "Sanitizer"), 0u) << hub.Errors();
}

// The hub starts with no serial port at the configured path (a USB adapter
// not plugged in yet): di-ktr540 logs it and keeps trying; once the simulator
// serves the path, the module comes up and its discoveries reach the hub.
TEST(Ktr540EndToEnd, PortAbsentAtHubStartIsOpenedOncePluggedIn)
{
    if (!kPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace";
    }
    Tarnweld::Testing::TemporaryDirectory directory;
    Ktr540Simulator::SOptions options;
    options.link = (directory.Path() / "ttyUSB-late").string();
    options.advertisingInterval = milliseconds(500);
    options.idleBytes = true;
    Ktr540Simulator simulator(options);
    simulator.SetAdvertisers({{{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, -55, {0x02, 0x01, 0x06}}});

    const std::string moduleConfig =
        directory.Write("di-ktr540.cfg", R"({"ktr540":{"uart":{"port":")" + options.link +
                                             R"("},"observer":{"scan":{"parameters":{"window_ms":15,)"
                                             R"("interval_ms":20},"filters":[],"rssi_min":-90}}}})");
    const std::string hubConfig = directory.Write(
        "tarnweld-core.cfg", R"({"modules":{"path":")" + Tarnweld::Testing::LibraryDirectory() +
                                 R"(","list":[{"module":"di-ktr540.so","config":")" + moduleConfig + R"("}]}})");
    Tarnweld::Testing::HubProcess hub({"-c", hubConfig, "-l", "DEBUG"});
    ASSERT_TRUE(hub.WaitForOutput("Service started.\n", seconds(30))) << hub.Output() << hub.Errors();
    ASSERT_TRUE(hub.WaitForOutput(ModuleLine("KTR540: Failed to init port: " + options.link +
                                             " (No such file or directory); opening it once it appears."),
                                  seconds(10)))
        << hub.Output();
    ASSERT_EQ(Tarnweld::Testing::Ask("applications/register", {"ktr540-late-app"}), std::string("OK"));
    std::this_thread::sleep_for(seconds(3));  // a few attempts on the absent port
    EXPECT_EQ(CountOf(hub.Output(), ModuleLine("KTR540: bootloader ver: 2.3")), 0u);

    simulator.Start();
    ASSERT_TRUE(hub.WaitForOutput(ModuleLine("KTR540: Port '" + options.link + "' opened."), seconds(15)))
        << hub.Output();
    ASSERT_TRUE(hub.WaitForOutput(ModuleLine("KTR540: bootloader ver: 2.3"), seconds(10))) << hub.Output();
    ASSERT_TRUE(hub.WaitForOutput(HubLine("New device discovered: 0x123456789ABC"), seconds(10))) << hub.Output();
    std::vector<Tarnweld::Device> cached;
    ASSERT_TRUE(WaitUntil(
        [&] {
            cached = Request("ktr540-late-app", {Tarnweld::Device("KTR540")});
            return cached.size() == 1 && cached[0].HasState("fw");
        },
        seconds(5)));
    EXPECT_EQ(cached[0].GetState("fw").GetProperty<std::string>(), "10.0");
    cached = Request("ktr540-late-app", {Tarnweld::Device("0x123456789ABC")});
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached[0].GetType(), "ble_device");
    EXPECT_EQ(CountOf(hub.Output(), "Failed to init port: "), 1u);

    hub.Signal(SIGTERM);
    ASSERT_TRUE(hub.WaitForExit(seconds(40))) << hub.Output();
    EXPECT_EQ(hub.ExitStatus(), 0);
    EXPECT_EQ(CountOf(hub.Output(), "[ FATAL ]"), 0u) << hub.Output();
    EXPECT_EQ(CountOf(hub.Errors(), "Sanitizer"), 0u) << hub.Errors();
}
