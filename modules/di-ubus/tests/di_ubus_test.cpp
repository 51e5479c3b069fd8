// The module around the bus side, against the hub's channels played by plain
// sockets: its configuration errors and the coalescing of device reports.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "FakeHub.h"
#include "tarnweld/di-ubus/DIUbus.h"

namespace {

using Tarnweld::Device;
using Tarnweld::DeviceInterfaces::DIUbus;
using TarnweldTest::ConsoleLog;
using TarnweldTest::FakeDeviceChannels;
using TarnweldTest::FakeReplier;
using TarnweldTest::FakeSystemChannel;
namespace Ubus = Tarnweld::DeviceInterfaces::Ubus;

struct SHub {
    FakeSystemChannel system;
    FakeReplier interfaceRegister{"core/interfaces/register", "OK"};
    FakeReplier interfaceUnregister{"core/interfaces/unregister", "OK"};
    // Registrations after the first take a while, as with a busy hub.
    FakeReplier deviceRegister{"core/interfaces/DIUbus/register", [](const std::string&, int index) {
                                   if (index > 0) {
                                       std::this_thread::sleep_for(std::chrono::milliseconds(400));
                                   }
                                   return std::string("OK");
                               }};
    FakeDeviceChannels device{"gw-1"};
};

std::string WriteConfig(const std::string& json)
{
    char path[] = "/tmp/di-ubus-module-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    std::ofstream(path) << json;
    return path;
}

// The module with the configuration loaded, logging to the console.
class Module {
public:
    explicit Module(const std::string& json) : path_(WriteConfig(json))
    {
        module_.GetLogClient()->LogToConsole(true);
        module_.LoadConfig(path_);
    }
    ~Module() { std::remove(path_.c_str()); }
    DIUbus& operator*() { return module_; }
    DIUbus* operator->() { return &module_; }

private:
    std::string path_;
    DIUbus module_;
};

std::string State(const Device& device, const std::string& name)
{
    return device.HasState(name) ? device.GetState(name).GetProperty<std::string>() : std::string("<none>");
}

TEST(DIUbus, RefusesToStartOnABadConfiguration)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    SHub hub;
    const std::string rules = R"(, "uci_commands": {})";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"other": {}})", "[ EXCEPTION ] DIUbus: Config is invalid"},
        {R"({"ubus": {"device_id": 7)" + rules + "}}", "[ EXCEPTION ] DIUbus: Invalid device id config entry"},
        {R"({"ubus": {"device_id": "gw-1", "device_report_interval_ms": -5)" + rules + "}}",
         "[ EXCEPTION ] DIUbus: Invalid device report buffer (required unsigned integer ms value"},
        {R"({"ubus": {"device_id": "gw-1", "device_report_interval_ms": 1.5)" + rules + "}}",
         "[ EXCEPTION ] DIUbus: Invalid device report buffer (required unsigned integer ms value"},
        {R"({"ubus": {"device_id": "gw-1"}})", "[ EXCEPTION ] UbusConfigLoader: Missing uci_commands section"},
    };
    for (const auto& [json, text] : cases) {
        SCOPED_TRACE(json);
        ConsoleLog log;
        Module module(json);
        module->Start();
        EXPECT_TRUE(log.WaitForText(text)) << log.Text();
        EXPECT_FALSE(log.Contains("Ubus DI started") && text.find("DIUbus:") != std::string::npos);
        module->Stop();
    }
}

TEST(DIUbus, GathersUpdatesIntoReportsAndNeverDropsOne)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    SHub hub;
    ConsoleLog log;
    // A bus that is not there: the module runs without one.
    Module module(R"({"ubus": {"device_id": "gw-1", "device_report_interval_ms": 50,
                               "ubus": {"socket": "/nonexistent/ubus.sock", "reconnect_period": 10000},
                               "uci_commands": {}}})");
    module->Start();
    // Reported at once, empty.
    auto report = hub.device.NextReport();
    ASSERT_EQ(report.size(), 1u) << log.Text();
    EXPECT_EQ(report[0].GetId(), "gw-1");
    EXPECT_TRUE(report[0].States().Empty());
    EXPECT_EQ(report[0].GetValidity(), 0xFFFFFFFFu);
    ASSERT_TRUE(log.WaitForText("Failed to connect to ubus, retrying..."));

    // A burst: one report holding all of it.
    for (int index = 0; index < 10; ++index) {
        module->HandleUciPropertyUpdate("s" + std::to_string(index), std::to_string(index), Ubus::STATE);
    }
    module->HandleUciPropertyUpdate("hostname", "gw", Ubus::ATTRIBUTE);
    module->HandleUciPropertyUpdate("ignored", "x", static_cast<Ubus::PropertyGroup>(5));
    report = hub.device.NextReport();
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].States().Size(), 10u);
    EXPECT_EQ(State(report[0], "s9"), "9");
    EXPECT_EQ(report[0].GetAttribute("hostname").GetProperty<std::string>(), "gw");
    EXPECT_TRUE(hub.device.NextReport(300).empty());  // nothing more was pending
    EXPECT_TRUE(log.Contains("Unrecognized property group"));

    // An update that arrives while a report is on its way (here: waiting for
    // the hub to register the device again) is reported after it.
    ASSERT_TRUE(hub.system.WaitForSubscriber());
    hub.system.SendDeviceEvent(Tarnweld::DeviceEvent::kDevicesLost, {"gw-1"});
    ASSERT_TRUE(log.WaitForText("Device lost: gw-1"));
    module->HandleUciPropertyUpdate("late", "1", Ubus::STATE);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the report now waits for the hub
    module->HandleUciPropertyUpdate("late", "2", Ubus::STATE);
    report = hub.device.NextReport();
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(State(report[0], "late"), "1");
    report = hub.device.NextReport();
    ASSERT_EQ(report.size(), 1u) << "the second update was dropped";
    EXPECT_EQ(State(report[0], "late"), "2");

    // Updates all the time, across many report periods: the last report
    // always carries the last value, whenever the update came.
    std::atomic<bool> done{false};
    std::vector<Device> reports;
    std::thread reader([&] {
        while (!done) {
            for (const auto& device : hub.device.NextReport(100)) {
                reports.push_back(device);
            }
        }
    });
    for (int round = 0; round < 400; ++round) {
        module->HandleUciPropertyUpdate("counter", std::to_string(round), Ubus::STATE);
        std::this_thread::sleep_for(std::chrono::microseconds(200 + (round % 7) * 150));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    done = true;
    reader.join();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(State(reports.back(), "counter"), "399");
    EXPECT_LT(reports.size(), 400u);  // gathered, not one per update
    module->Stop();
}

}  // namespace
