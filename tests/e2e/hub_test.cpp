// A real tarnweld-core process, driven over its IPC channels as modules in
// other processes would. One hub serves every test of the suite (its start
// and stop have fixed pauses of several seconds); each test uses ids of its
// own, so the order of the tests does not matter, except that the stop test
// ends the hub and a later test then starts a fresh one.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HubClient.h"
#include "HubProcess.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/core/Event.h"
#include "tarnweld/ipc/ProtocolV1.h"

namespace {

using namespace std::chrono_literals;
using namespace Tarnweld::Testing;

// Before any thread exists: the whole test program, and every hub it
// starts, gets a network namespace (and so an abstract socket namespace) and
// a runtime directory of its own.
const bool kPrivateNetwork = EnterPrivateNetwork();

constexpr auto kStartBound = 40s;
constexpr auto kStopBound = 60s;
constexpr auto kReplyBound = 5s;

// "\t<client>:\t<message>\n" as the hub's log server prints it.
std::string LogLine(const std::string& client, const std::string& message)
{
    return "\t" + client + ":\t" + message + "\n";
}

std::string HubLog(const std::string& message)
{
    return LogLine("TarnweldCore", message);
}

std::size_t CountOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// The first line that holds every part; empty when there is none.
std::string FindLine(const std::string& text, const std::vector<std::string>& parts)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(begin, end - begin);
        bool all = true;
        for (const auto& part : parts) {
            all = all && line.find(part) != std::string::npos;
        }
        if (all) {
            return line;
        }
        begin = end + 1;
    }
    return {};
}

std::string Message(const std::vector<Tarnweld::Device>& devices)
{
    Tarnweld::Protocols::ProtocolV1 message;
    for (const auto& device : devices) {
        message << device;
    }
    return static_cast<std::string>(message);
}

// The device items of a reply, read with the device library.
std::vector<Tarnweld::Device> Devices(const std::string& frame)
{
    Tarnweld::Protocols::ProtocolV1 message;
    static_cast<Tarnweld::BinaryBuffer&>(message) = frame;
    std::vector<Tarnweld::Device> devices;
    if (message.GetUint32(true) != kMagic) {
        ADD_FAILURE() << "reply without ProtocolV1 header";
        return devices;
    }
    while (!message.IsEnd()) {
        const auto before = message.GetOffset();
        if (Tarnweld::Device::IsInProtocol(message)) {
            Tarnweld::Device device;
            message >> device;
            devices.push_back(device);
        } else {
            message.GetNexBinaryBuffer();
        }
        if (message.GetOffset() == before) {
            ADD_FAILURE() << "reply with an item that cannot be read";
            break;
        }
    }
    return devices;
}

struct SSystemEvent {
    std::uint32_t type = 0;
    std::uint32_t value = 0;  // service_event or device_event
    std::vector<std::string> ids;
};

// A subscriber on core/system that keeps every event it has seen.
class SystemWatcher {
public:
    SystemWatcher() : socket_(ZMQ_SUB, HubEndpoint("system")) {}

    // Subscriptions travel asynchronously: report a device of the given
    // channel until its event comes back, so that no later event is missed.
    bool Probe(const std::string& probeDevice)
    {
        ZmqSocket push(ZMQ_PUSH, HubEndpoint("devices/" + probeDevice + "/report"));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            push.Send(Header() + BareDeviceItem(probeDevice));
            const auto until = std::chrono::steady_clock::now() + 200ms;
            while (std::chrono::steady_clock::now() < until) {
                if (!ReceiveOne(50ms)) {
                    continue;
                }
                for (const auto& event : events_) {
                    if (event.type == 2 && event.ids == std::vector<std::string>{probeDevice}) {
                        return true;
                    }
                }
            }
        }
        return false;
    }

    // Waits for a device event with exactly these ids.
    bool WaitForDeviceEvent(std::uint32_t value, const std::vector<std::string>& ids,
                            std::chrono::milliseconds bound = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            for (std::size_t index = checked_; index < events_.size(); ++index) {
                if (events_[index].type == 2 && events_[index].value == value && events_[index].ids == ids) {
                    checked_ = index + 1;
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            ReceiveOne(100ms);
        }
    }

    // Reads whatever arrives until the socket stays quiet for the given time.
    void Drain(std::chrono::milliseconds quiet)
    {
        while (ReceiveOne(quiet)) {
        }
    }

    const std::vector<SSystemEvent>& Events() const { return events_; }

private:
    bool ReceiveOne(std::chrono::milliseconds timeout)
    {
        const auto frame = socket_.Receive(timeout);
        if (!frame) {
            return false;
        }
        const auto events = ParseEvents(*frame);
        EXPECT_TRUE(events.has_value()) << "core/system carried a frame that is not a message of events";
        if (!events) {
            return true;
        }
        for (const auto& wire : *events) {
            SSystemEvent event;
            event.type = wire.type;
            rapidjson::Document data;
            data.Parse(wire.data.c_str());
            EXPECT_TRUE(data.IsObject()) << wire.data;
            if (data.IsObject()) {
                const char* key = wire.type == 1 ? "service_event" : "device_event";
                if (data.HasMember(key) && data[key].IsUint()) {
                    event.value = data[key].GetUint();
                }
                if (data.HasMember("id") && data["id"].IsArray()) {
                    for (const auto& id : data["id"].GetArray()) {
                        event.ids.emplace_back(id.GetString(), id.GetStringLength());
                    }
                }
            }
            events_.push_back(event);
        }
        return true;
    }

    ZmqSocket socket_;
    std::vector<SSystemEvent> events_;
    std::size_t checked_ = 0;
};

class HubEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!kPrivateNetwork) {
            return;
        }
        directory_ = std::make_unique<TemporaryDirectory>();
        moduleConfig_ = directory_->Write("module.cfg", "{\"e2e\": {}}");
        const std::string lib = LibraryDirectory();
        configPath_ = directory_->Write("tarnweld-core.cfg",
                                        "{\n"
                                        "  \"plugins\": {\"path\": \"" +
                                            lib +
                                            "\", \"list\": [{\"plugin\": \"e2e-plugin-service.so\"}]},\n"
                                            "  \"modules\": {\"path\": \"" +
                                            lib +
                                            "\", \"list\": [\n"
                                            "    {\"module\": \"e2e-module-good.so\", \"config\": \"" +
                                            moduleConfig_ +
                                            "\"},\n"
                                            "    {\"module\": 5},\n"
                                            "    {\"module\": \"e2e-module-missing.so\"},\n"
                                            "    {\"module\": \"e2e-module-throws.so\"}\n"
                                            "  ]}\n"
                                            "}\n");
    }

    static void TearDownTestSuite()
    {
        if (hub_ && hub_->IsRunning()) {
            hub_->Signal(SIGTERM);
            EXPECT_TRUE(hub_->WaitForExit(kStopBound)) << "the hub did not stop on SIGTERM";
            EXPECT_EQ(hub_->ExitStatus(), 0);
        }
        hub_.reset();
        directory_.reset();
    }

    void SetUp() override
    {
        if (!kPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace (unshare of the network namespace not permitted)";
        }
        if (!hub_ || !hub_->IsRunning()) {
            hub_ = std::make_unique<HubProcess>(std::vector<std::string>{"-c", configPath_});
            ASSERT_TRUE(hub_->WaitForOutput(HubLog("Service started."), kStartBound)) << "stdout:\n"
                                                                                      << hub_->Output() << "\nstderr:\n"
                                                                                      << hub_->Errors();
        }
    }

    static std::string Register(const std::string& channel, const std::string& id)
    {
        const auto reply = Ask(channel, {id});
        return reply ? *reply : "<no reply>";
    }

    // Registers an interface and devices under it; every answer must be "OK".
    static void RegisterInterfaceWithDevices(const std::string& interfaceId, const std::vector<std::string>& devices)
    {
        ASSERT_EQ(Register("interfaces/register", interfaceId), "OK");
        for (const auto& device : devices) {
            ASSERT_EQ(Register("interfaces/" + interfaceId + "/register", device), "OK") << device;
        }
    }

    static bool Logged(const std::string& text, std::chrono::milliseconds bound = 5s)
    {
        return hub_->WaitForOutput(text, bound);
    }

    static std::unique_ptr<TemporaryDirectory> directory_;
    static std::unique_ptr<HubProcess> hub_;
    static std::string configPath_;
    static std::string moduleConfig_;
};

std::unique_ptr<TemporaryDirectory> HubEndToEnd::directory_;
std::unique_ptr<HubProcess> HubEndToEnd::hub_;
std::string HubEndToEnd::configPath_;
std::string HubEndToEnd::moduleConfig_;

TEST_F(HubEndToEnd, LoadsConfiguredModulesAndPluginsAndSkipsBrokenOnes)
{
    // The good module got its configuration reference and runs.
    EXPECT_TRUE(Logged(HubLog("ModuleLoader: Module E2eModule loaded config: " + moduleConfig_)));
    EXPECT_TRUE(Logged(HubLog("ModuleLoader: Module E2eModule v1.0.0 started.")));
    EXPECT_TRUE(Logged(LogLine("E2eModule", "worker running")));
    // A library that is not there and a module that throws while starting are
    // logged; neither stops the others.
    const std::string output = hub_->Output();
    EXPECT_FALSE(FindLine(output, {"[ ERROR ]", "ModuleLoader: ", "e2e-module-missing.so"}).empty()) << output;
    EXPECT_NE(output.find(HubLog("ModuleLoader: [ EXCEPTION ] E2eThrowingModule: refusing to start")),
              std::string::npos)
        << output;
    // The plug-in got the service interface and sees exactly what loaded:
    // the throwing module is gone again.
    EXPECT_TRUE(Logged(LogLine("E2ePlugin", "modules: {\"modules\":[\"E2eModule\"]}")));
    EXPECT_TRUE(Logged(LogLine("E2ePlugin", "plugins: {\"plugins\":[\"E2ePlugin\"]}")));
    EXPECT_TRUE(Logged(LogLine("E2ePlugin", "unknown module status: {}")));
    EXPECT_TRUE(Logged(LogLine("E2ePlugin", "unknown device: {}")));
    ASSERT_TRUE(Logged("\tE2ePlugin:\tchannels: "));
    // Before anybody registered: the log input and the five global channels.
    const auto firstChannels = FindLine(hub_->Output(), {"\tE2ePlugin:\tchannels: "});
    EXPECT_EQ(firstChannels.substr(firstChannels.find("channels: ")), "channels: 6");
    EXPECT_TRUE(hub_->WaitForOutput("\"state\":\"running\"", 5s));
    EXPECT_FALSE(FindLine(hub_->Output(), {"E2ePlugin:\tmodule status: ", "\"name\":\"E2eModule\""}).empty());
}

TEST_F(HubEndToEnd, RegistrationsAnswerOkOrNok)
{
    struct SCase {
        const char* channel;
        const char* id;
        const char* answer;
    };
    // In order: each row may depend on the rows before it.
    const SCase cases[] = {
        {"applications/register", "reg-app", "OK"},
        {"applications/register", "reg-app", "NOK"},
        {"applications/unregister", "reg-app", "OK"},
        {"applications/unregister", "reg-app", "NOK"},
        {"applications/unregister", "reg-never-app", "NOK"},
        {"applications/register", "reg-app", "OK"},
        {"interfaces/register", "reg-if", "OK"},
        {"interfaces/register", "reg-if", "NOK"},
        {"interfaces/reg-if/register", "reg-dev", "OK"},
        {"interfaces/reg-if/register", "reg-dev", "NOK"},
        {"interfaces/reg-if/unregister", "reg-dev", "OK"},
        {"interfaces/reg-if/unregister", "reg-dev", "NOK"},
        {"interfaces/reg-if/register", "reg-dev", "OK"},
        {"interfaces/unregister", "reg-never-if", "NOK"},
        {"interfaces/unregister", "reg-if", "OK"},
        // Its channels were closed and can be bound again.
        {"interfaces/register", "reg-if", "OK"},
        {"interfaces/reg-if/register", "reg-dev-2", "OK"},
    };
    for (const auto& sample : cases) {
        EXPECT_EQ(Register(sample.channel, sample.id), sample.answer) << sample.channel << " " << sample.id;
    }
    EXPECT_TRUE(Logged(HubLog("Application reg-never-app was not registered.")));
    EXPECT_TRUE(Logged(HubLog("Interface reg-never-if was not registered.")));
    EXPECT_TRUE(Logged(HubLog("Unable to register interface: reg-if")));
    EXPECT_TRUE(Logged(HubLog("Unable to register device: reg-dev")));
    EXPECT_TRUE(Logged(HubLog("Device reg-dev was not registered.")));
    // The topology the plug-in reads holds each name once; reg-dev stayed
    // behind with the unregistered interface's devices, which keep their
    // channels, but the interface's entry is new.
    EXPECT_TRUE(Logged("topology: {\"applications\":["));
    EXPECT_TRUE(hub_->WaitForOutput("\"reg-if\":[\"reg-dev-2\"]", 5s)) << hub_->Output();
}

TEST_F(HubEndToEnd, ConcurrentRegistrationsOfOneDeviceLetOneThrough)
{
    ASSERT_EQ(Register("interfaces/register", "race-if"), "OK");
    constexpr int kRounds = 3;
    constexpr int kClients = 6;
    for (int round = 0; round < kRounds; ++round) {
        const std::string id = "race-dev-" + std::to_string(round);
        std::atomic<int> ok{0};
        std::atomic<int> nok{0};
        std::vector<std::thread> clients;
        for (int client = 0; client < kClients; ++client) {
            clients.emplace_back([&] {
                const auto answer = Register("interfaces/race-if/register", id);
                (answer == "OK" ? ok : nok)++;
                EXPECT_TRUE(answer == "OK" || answer == "NOK") << answer;
            });
        }
        for (auto& client : clients) {
            client.join();
        }
        EXPECT_EQ(ok.load(), 1) << id;
        EXPECT_EQ(nok.load(), kClients - 1) << id;
    }
}

TEST_F(HubEndToEnd, ReportsBecomeEventsAndRequestsGetCachedDevicesAndForwardCommands)
{
    RegisterInterfaceWithDevices("route-if", {"route-probe", "route-dev", "route-dev-2"});
    ASSERT_EQ(Register("applications/register", "route-app"), "OK");
    SystemWatcher watcher;
    ASSERT_TRUE(watcher.Probe("route-probe"));
    ZmqSocket report(ZMQ_PUSH, HubEndpoint("devices/route-dev/report"));
    ZmqSocket commands(ZMQ_PULL, HubEndpoint("devices/route-dev/command"));

    // A report built byte by byte: the device is new.
    ASSERT_TRUE(report.Send(Header() + BareDeviceItem("route-dev")));
    EXPECT_TRUE(watcher.WaitForDeviceEvent(1, {"route-dev"}));
    EXPECT_TRUE(Logged(HubLog("New device discovered: route-dev")));

    // Two devices in one report: two cache updates, two events, in order.
    Tarnweld::Device measured("route-dev");
    measured.SetState("temperature", 21);
    ASSERT_TRUE(report.Send(Message({measured, Tarnweld::Device("route-dev-2")})));
    EXPECT_TRUE(watcher.WaitForDeviceEvent(2, {"route-dev"}));
    EXPECT_TRUE(watcher.WaitForDeviceEvent(1, {"route-dev-2"}));
    EXPECT_EQ(CountOf(hub_->Output(), HubLog("New device discovered: route-dev")), 1u);

    // A request: a device with a command, an item that is no device, a device
    // nobody reported and a device without id.
    Tarnweld::Device command("route-dev");
    command.SetCommand("beep", 1u);
    Tarnweld::Protocols::ProtocolV1 request;
    request << command;
    request << Tarnweld::Event(Tarnweld::EVENT_TYPE_NONE, "not a device");
    request << Tarnweld::Device("route-unknown");
    request << Tarnweld::Device();
    const auto reply = Ask("applications/route-app/request", {static_cast<std::string>(request)});
    ASSERT_TRUE(reply.has_value());
    const auto answered = Devices(*reply);
    ASSERT_EQ(answered.size(), 3u);
    // The state last reported, not changed by the command.
    EXPECT_EQ(answered[0].GetId(), "route-dev");
    ASSERT_TRUE(answered[0].HasState("temperature"));
    EXPECT_EQ(answered[0].GetState("temperature").GetProperty<std::int32_t>(), 21);
    EXPECT_FALSE(answered[0].HasCommand("beep"));
    EXPECT_EQ(answered[1].GetId(), "route-unknown");
    EXPECT_EQ(answered[1].States().Size(), 0u);
    EXPECT_FALSE(answered[2].IsValid());
    EXPECT_TRUE(Logged(HubLog("Device not found: route-unknown")));

    // The interface gets exactly the device the application sent.
    const auto forwarded = commands.Receive(kReplyBound);
    ASSERT_TRUE(forwarded.has_value());
    const auto forwardedDevices = Devices(*forwarded);
    ASSERT_EQ(forwardedDevices.size(), 1u);
    EXPECT_EQ(forwardedDevices[0].GetId(), "route-dev");
    EXPECT_EQ(forwardedDevices[0].GetCommand("beep").GetProperty<std::uint32_t>(), 1u);

    // The plug-in sees the cached device through the service interface.
    EXPECT_TRUE(hub_->WaitForOutput("E2ePlugin:\tdevice route-dev: {", 5s));
    EXPECT_FALSE(FindLine(hub_->Output(), {"E2ePlugin:\tdevice route-dev: {", "temperature"}).empty());

    // Once the device is unregistered, commands are dropped with a warning and
    // the application still gets the cached state.
    ASSERT_EQ(Register("interfaces/route-if/unregister", "route-dev"), "OK");
    const auto late = Ask("applications/route-app/request", {Message({command})});
    ASSERT_TRUE(late.has_value());
    const auto lateDevices = Devices(*late);
    ASSERT_EQ(lateDevices.size(), 1u);
    EXPECT_TRUE(lateDevices[0].HasState("temperature"));
    EXPECT_TRUE(Logged(HubLog("Device: route-dev wasn't registered.")));
}

TEST_F(HubEndToEnd, BadFramesAreAnsweredAndTheHubGoesOn)
{
    ASSERT_EQ(Register("applications/register", "bad-app"), "OK");
    RegisterInterfaceWithDevices("bad-if", {"bad-probe", "bad-dev"});

    struct SCase {
        const char* label;
        std::string channel;
        std::vector<std::string> frames;
        std::string answer;  // exact answer, or the start of it
        bool exact;
        std::string followUp;  // a good request on the same socket
        std::string followUpAnswerPart;
    };
    const std::string emptyMessage = Header();
    const std::string goodRequest = Header() + BareDeviceItem("bad-unknown");
    const std::vector<SCase> cases = {
        {"empty id", "applications/register", {""}, "NOK", true, "bad-app-2", "OK"},
        {"two frames", "applications/register", {"a", "b"}, "NOK", true, "bad-app-3", "OK"},
        {"empty id", "applications/unregister", {""}, "NOK", true, "bad-app-2", "OK"},
        {"two frames", "applications/unregister", {"x", "y"}, "NOK", true, "bad-app-3", "OK"},
        {"empty id", "interfaces/register", {""}, "NOK", true, "bad-if-2", "OK"},
        {"two frames", "interfaces/register", {"a", "b"}, "NOK", true, "bad-if-3", "OK"},
        {"empty id", "interfaces/unregister", {""}, "NOK", true, "bad-if-2", "OK"},
        {"three frames", "interfaces/unregister", {"a", "b", "c"}, "NOK", true, "bad-if-3", "OK"},
        {"empty id", "interfaces/bad-if/register", {""}, "NOK", true, "bad-dev-2", "OK"},
        {"two frames", "interfaces/bad-if/register", {"a", "b"}, "NOK", true, "bad-dev-3", "OK"},
        {"empty id", "interfaces/bad-if/unregister", {""}, "NOK", true, "bad-dev-2", "OK"},
        {"two frames", "interfaces/bad-if/unregister", {"a", "b"}, "NOK", true, "bad-dev-3", "OK"},
        {"not ProtocolV1", "applications/bad-app/request", {"garbage"}, emptyMessage, true, goodRequest, "bad-unknown"},
        {"empty frame", "applications/bad-app/request", {""}, emptyMessage, true, goodRequest, "bad-unknown"},
        {"two frames",
         "applications/bad-app/request",
         {goodRequest, goodRequest},
         emptyMessage,
         true,
         goodRequest,
         "bad-unknown"},
        {"truncated item",
         "applications/bad-app/request",
         {Header() + "\x05\x01"},
         emptyMessage,
         true,
         goodRequest,
         "bad-unknown"},
        {"device item with broken payload",
         "applications/bad-app/request",
         {Header() + TypedItem(kDeviceTypeId, "\xFF\xFF")},
         emptyMessage,
         false,
         goodRequest,
         "bad-unknown"},
    };
    for (const auto& sample : cases) {
        SCOPED_TRACE(std::string(sample.label) + " on " + sample.channel);
        ZmqSocket socket(ZMQ_REQ, HubEndpoint(sample.channel));
        for (std::size_t index = 0; index < sample.frames.size(); ++index) {
            ASSERT_TRUE(socket.Send(sample.frames[index], index + 1 < sample.frames.size()));
        }
        const auto answer = socket.Receive(kReplyBound);
        ASSERT_TRUE(answer.has_value()) << "no answer: the requester's socket would be stuck";
        if (sample.exact) {
            EXPECT_EQ(*answer, sample.answer);
        } else {
            EXPECT_EQ(answer->substr(0, sample.answer.size()), sample.answer);
        }
        // The same REQ socket goes on working.
        ASSERT_TRUE(socket.Send(sample.followUp));
        const auto followUp = socket.Receive(kReplyBound);
        ASSERT_TRUE(followUp.has_value());
        EXPECT_NE(followUp->find(sample.followUpAnswerPart), std::string::npos);
    }

    // Garbage on a report channel is logged; the next report still counts.
    SystemWatcher watcher;
    ASSERT_TRUE(watcher.Probe("bad-probe"));
    ZmqSocket report(ZMQ_PUSH, HubEndpoint("devices/bad-dev/report"));
    ASSERT_TRUE(report.Send("junk"));
    ASSERT_TRUE(report.Send("more", true));
    ASSERT_TRUE(report.Send("junk"));
    ASSERT_TRUE(report.Send(Header() + "\x05\x01"));
    ASSERT_TRUE(report.Send(Header() + BareDeviceItem("bad-dev")));
    EXPECT_TRUE(watcher.WaitForDeviceEvent(1, {"bad-dev"}));
    EXPECT_TRUE(Logged(HubLog("CallbackDeviceReport:\t[ EXCEPTION ] ProtocolV1: incompatible message received")));
    EXPECT_TRUE(hub_->IsRunning());
    EXPECT_EQ(Register("applications/register", "bad-app-4"), "OK");
}

TEST_F(HubEndToEnd, DeviceThatStopsReportingIsLostAndUnregistered)
{
    RegisterInterfaceWithDevices("lost-if", {"lost-probe", "lost-dev"});
    SystemWatcher watcher;
    ASSERT_TRUE(watcher.Probe("lost-probe"));
    ZmqSocket report(ZMQ_PUSH, HubEndpoint("devices/lost-dev/report"));
    Tarnweld::Device device("lost-dev");
    device.SetValidity(1);  // seconds without a report before the cache drops it
    ASSERT_TRUE(report.Send(Message({device})));
    EXPECT_TRUE(watcher.WaitForDeviceEvent(1, {"lost-dev"}));

    EXPECT_TRUE(watcher.WaitForDeviceEvent(3, {"lost-dev"}, 15s));
    EXPECT_TRUE(Logged(HubLog("Device lost: lost-dev")));
    // Unregistered by the hub itself: the id can be registered again.
    EXPECT_EQ(Register("interfaces/lost-if/register", "lost-dev"), "OK");
}

TEST_F(HubEndToEnd, SecondHubIsRefused)
{
    HubProcess second({"-c", configPath_});
    ASSERT_TRUE(second.WaitForExit(30s));
    EXPECT_NE(second.ExitStatus(), 0);
    EXPECT_EQ(second.Errors(),
              "tarnweld-core service finished: [ EXCEPTION ] TarnweldCore: process already started.\n");
    // The running hub is not disturbed.
    EXPECT_TRUE(hub_->IsRunning());
    EXPECT_EQ(Register("applications/register", "second-hub-app"), "OK");
}

// A hangup (procd, a closed terminal) is logged and changes nothing; the next
// test counts the stop events, so a hangup that stopped the hub shows there too.
TEST_F(HubEndToEnd, SighupIsLoggedAndTheHubGoesOn)
{
    const std::size_t from = hub_->Output().size();
    hub_->Signal(SIGHUP);
    EXPECT_TRUE(hub_->WaitForOutput(
        HubLog("SIGHUP received; the hub goes on (a restart reads the configuration again)"), 5s, from))
        << hub_->Output().substr(from);
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(hub_->IsRunning());
    EXPECT_EQ(Register("applications/register", "after-hangup-app"), "OK");
}

// Ends the suite's hub; a test running after it starts a new one.
TEST_F(HubEndToEnd, SigtermPublishesOneStopEventAndStopsInOrder)
{
    RegisterInterfaceWithDevices("stop-if", {"stop-probe"});
    SystemWatcher watcher;
    ASSERT_TRUE(watcher.Probe("stop-probe"));
    const std::size_t from = hub_->Output().size();

    hub_->Signal(SIGTERM);
    ASSERT_TRUE(hub_->WaitForExit(kStopBound)) << hub_->Output().substr(from);
    EXPECT_EQ(hub_->ExitStatus(), 0);
    watcher.Drain(500ms);

    // One stop event for the signal, one more from the stop sequence itself.
    std::size_t stops = 0;
    for (const auto& event : watcher.Events()) {
        stops += event.type == 1 && event.value == 2 ? 1 : 0;
    }
    EXPECT_EQ(stops, 2u);

    const std::string output = hub_->Output().substr(from);
    const std::string sentStop = "sending action:\tEvent:\t{\"event_type\":1,\"data\":\"{\\\"service_event\\\":2}\"}";
    const std::vector<std::string> ordered = {
        HubLog(sentStop),
        HubLog("Service stopping."),
        HubLog(sentStop),
        HubLog("Stopping module loader."),
        LogLine("E2eModule", "worker finished"),
        HubLog("stopping plugin loader"),
        HubLog("stopping device cache"),
        HubLog("clearing topology"),
        HubLog("stopping log server"),
        HubLog("service TarnweldCore finished"),
    };
    std::size_t at = 0;
    for (const auto& line : ordered) {
        const auto found = output.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << output;
        at = found + line.size();
    }
    EXPECT_EQ(CountOf(output, HubLog("Service stopping.")), 1u);
    EXPECT_EQ(hub_->Errors(), "");
}

}  // namespace
