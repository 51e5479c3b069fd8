#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeHub.h"
#include "tarnweld/core/DIBase.h"
#include "tarnweld/core/HubClient.h"

using namespace Tarnweld;
using TarnweldTest::ConsoleLog;
using TarnweldTest::FakeDeviceChannels;
using TarnweldTest::FakeReplier;
using TarnweldTest::FakeSystemChannel;
using TarnweldTest::WaitFor;

namespace {

// A device interface that records what the base hands it.
class RecordingInterface : public DeviceInterfaces::DIBase {
public:
    // Log lines have to reach the console because the tests read them back through ConsoleLog.
    explicit RecordingInterface(const std::string& name) : DIBase(name) { GetLogClient()->LogToConsole(true); }
    // Ends the worker while this class's overrides and members still exist; Worker() and the
    // handlers use both.
    ~RecordingInterface() override { Stop(); }

    std::function<void(const Device&)> onCommand;  // set before commands arrive

    // Returns a copy made under the lock, so a test can walk it while other threads go on
    // appending.
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }
    // Takes a new snapshot on each poll and compares whole entries, so a call recorded before the
    // wait began counts too.
    bool WaitForCall(const std::string& call)
    {
        return WaitFor([&] {
            for (const auto& entry : Calls()) {
                if (entry == call) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<Device> Commands()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return commands_;
    }
    // Holds the default id, which equals no running thread, until Worker() begins; commands
    // handled without Start() therefore get no "on worker" suffix.
    std::thread::id workerThread;
    std::atomic<bool> workerEnded{false};

protected:
    void Worker() override
    {
        workerThread = std::this_thread::get_id();
        // The work of each pass happens inside WorkerLoop(); a false return ends the run.
        while (WorkerLoop(20)) {
        }
        // Set only after the loop, so whoever sees it true knows that every handler called from
        // the loop has returned.
        workerEnded = true;
    }
    void HandleDeviceCommands(const Device& device) override
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            commands_.push_back(device);
            // The suffix lets a test tell the threads apart: "command d1" came from another
            // thread, "command d1 on worker" from the worker.
            calls_.push_back("command " + device.GetId() +
                             (std::this_thread::get_id() == workerThread ? " on worker" : ""));
        }
        // Called after the lock is released, so a handler may block, throw or call back into the
        // interface without holding up Calls() and Commands(). The command is already recorded by
        // then, which is why one whose handler throws still counts.
        if (onCommand) {
            onCommand(device);
        }
    }
    void HandleServiceStart() override { Record("start"); }
    void HandleServiceStop() override { Record("stop"); }
    void HandleDeviceDiscovery(const std::string& id) override { Record("discovered " + id); }
    void HandleDeviceUpdate(const std::string& id) override { Record("updated " + id); }
    void HandleDeviceLost(const std::string& id) override { Record("lost " + id); }

private:
    void Record(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back(call);
    }
    std::mutex mutex_;  // guards calls_ and commands_
    std::vector<std::string> calls_;
    std::vector<Device> commands_;
};

// The level tells reports of one device apart: a test sends 1, then 2, and checks which of them
// arrived.
Device MakeDevice(const std::string& id, int level)
{
    Device device(id);
    device.SetState("level", level);
    return device;
}

// The hub's channels for one interface "i1" with its registration ends.
struct InterfaceHub {
    FakeSystemChannel system;
    // Must exist before the interface does, because constructing the interface already registers
    // it.
    FakeReplier interfaceRegister{"core/interfaces/register", "OK"};
    // Receives its request when the interface is destroyed, so it has to outlive the interface.
    FakeReplier interfaceUnregister{"core/interfaces/unregister", "OK"};
};

}  // namespace

TEST(DIBase, FirstReportRegistersTheDeviceLaterReportsOnlySend)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    InterfaceHub hub;
    FakeReplier deviceRegister("core/interfaces/i1/register", "OK");
    FakeDeviceChannels d1("d1");
    ConsoleLog log;
    {
        // The inner scope destroys the interface while the hub is still there, so that the
        // unregistration can be checked after it.
        RecordingInterface interface("i1");
        ASSERT_EQ(hub.interfaceRegister.Requests(), std::vector<std::string>{"i1"});

        interface.SendDeviceReport(Device());  // invalid: never registered, never sent
        EXPECT_TRUE(log.Contains("[ WARN ]")) << log.Text();
        // The default device has an empty id, hence the two spaces in the expected text.
        EXPECT_TRUE(log.Contains("Device with id:  couldn't be validated."));

        interface.SendDeviceReport(MakeDevice("d1", 1));
        // The list holds d1 alone, which also shows that the invalid device above never asked for
        // registration.
        EXPECT_EQ(deviceRegister.Requests(), std::vector<std::string>{"d1"});
        EXPECT_TRUE(log.Contains("Device registered: d1"));
        auto report = d1.NextReport();
        ASSERT_EQ(report.size(), 1u);
        EXPECT_EQ(report[0].GetId(), "d1");
        EXPECT_EQ(report[0].GetState("level").GetProperty<int>(), 1);

        interface.SendDeviceReport(MakeDevice("d1", 2));
        report = d1.NextReport();
        ASSERT_EQ(report.size(), 1u);
        EXPECT_EQ(report[0].GetState("level").GetProperty<int>(), 2);
        // Still one request after two delivered reports: the second used the registration made by
        // the first.
        EXPECT_EQ(deviceRegister.Requests().size(), 1u);
    }
    EXPECT_EQ(hub.interfaceUnregister.Requests(), std::vector<std::string>{"i1"});
}

TEST(DIBase, RefusedRegistrationDropsTheReportAndTheNextReportAsksAgain)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    InterfaceHub hub;
    // Request 0 is refused and later ones are accepted, so the first report fails and the second
    // goes through.
    FakeReplier deviceRegister("core/interfaces/i1/register",
                               [](const std::string&, int index) { return index == 0 ? "NOK" : "OK"; });
    FakeDeviceChannels d2("d2");
    ConsoleLog log;
    RecordingInterface interface("i1");

    interface.SendDeviceReport(MakeDevice("d2", 1));
    EXPECT_TRUE(log.Contains("Unable to register device with id: d2"));
    EXPECT_TRUE(d2.NextReport(300).empty());

    interface.SendDeviceReport(MakeDevice("d2", 2));
    EXPECT_EQ(deviceRegister.Requests(), (std::vector<std::string>{"d2", "d2"}));
    const auto report = d2.NextReport();
    ASSERT_EQ(report.size(), 1u);
    // Level 2 and not 1: the refused report was dropped rather than kept and delivered after the
    // later registration.
    EXPECT_EQ(report[0].GetState("level").GetProperty<int>(), 2);
}

// A registration whose answer is lost is sent again on a new socket, and
// every attempt asks the hub whether the device is this interface's already.
// Only "OWNED" means that the lost attempt registered the device; "NOK" to
// the repeat is a refusal like any other (the hub also answers it when it
// cannot open the device's channels or is stopping): the device stays
// unregistered, its report is dropped and the next report asks again.
TEST(DIBase, RepeatedRegistrationCountsOnlyWhenTheHubAnswersOwned)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    InterfaceHub hub;
    const struct {
        const char* interfaceId;
        const char* deviceId;
        const char* repeatAnswer;
        bool registered;
    } cases[] = {
        {"i-refused", "d-refused", "NOK", false},
        {"i-owned", "d-owned", "OWNED", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repeatAnswer);
        const std::string id = c.deviceId;
        const std::string repeatAnswer = c.repeatAnswer;
        FakeReplier deviceRegister(std::string("core/interfaces/") + c.interfaceId + "/register",
                                   [repeatAnswer](const std::string&, int index) {
                                       return index == 0 ? std::string() : index == 1 ? repeatAnswer : "OK";
                                   });
        FakeDeviceChannels channels(id);
        ConsoleLog log;
        RecordingInterface interface(c.interfaceId);

        interface.SendDeviceReport(MakeDevice(id, 7));
        EXPECT_EQ(deviceRegister.Requests(), (std::vector<std::string>{id, id}));
        EXPECT_EQ(deviceRegister.Extras(), (std::vector<std::vector<std::string>>(2, {"OWNED?"})));
        EXPECT_TRUE(log.Contains("No answer from the hub")) << log.Text();
        if (c.registered) {
            const auto report = channels.NextReport();
            ASSERT_EQ(report.size(), 1u);
            EXPECT_EQ(report[0].GetState("level").GetProperty<int>(), 7);
            EXPECT_TRUE(log.Contains("Device registered: " + id));
            continue;
        }
        EXPECT_TRUE(log.Contains("Unable to register device with id: " + id + ": the hub refused it (\"NOK\")"))
            << log.Text();
        EXPECT_FALSE(log.Contains("Device registered: " + id));
        EXPECT_TRUE(channels.NextReport(300).empty()) << "a refused device was taken for registered";

        interface.SendDeviceReport(MakeDevice(id, 8));
        EXPECT_EQ(deviceRegister.Requests().size(), 3u);
        const auto report = channels.NextReport();
        ASSERT_EQ(report.size(), 1u);
        EXPECT_EQ(report[0].GetState("level").GetProperty<int>(), 8);
    }
}

TEST(HubClient, RequestWithoutAnswerIsRetriedOnAFreshSocketAndThenGivesUp)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    Log::LogClientProxy log("test");
    log.GetLogClient()->LogToConsole(true);
    ConsoleLog console;
    const Modules::SHubRequestPolicy quick{200, 3};

    FakeReplier late("core/late", [](const std::string&, int index) { return index < 2 ? "" : "OK"; });
    const auto answered = Modules::RequestFromHub(TarnweldTest::Address("core/late"), "x", quick, log);
    EXPECT_TRUE(answered.answered);
    EXPECT_EQ(answered.text, "OK");
    EXPECT_EQ(answered.attempt, 3);
    EXPECT_EQ(late.Requests().size(), 3u);

    // Nobody bound at all: bounded, never for ever.
    const auto start = std::chrono::steady_clock::now();
    const auto lost = Modules::RequestFromHub(TarnweldTest::Address("core/nobody"), "x", quick, log);
    EXPECT_FALSE(lost.answered);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(console.Count("No answer from the hub on " + TarnweldTest::Address("core/nobody")), 3u);
}

TEST(DIBase, CommandsRunOnTheDeviceThreadAndFailuresCostOneMessage)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    InterfaceHub hub;
    FakeReplier deviceRegister("core/interfaces/i1/register", "OK");
    FakeDeviceChannels d1("d1");
    ConsoleLog log;
    RecordingInterface interface("i1");
    // Covers both kinds of failure, the project's own Exception and a plain standard one, since
    // the two are logged with different texts.
    interface.onCommand = [](const Device& device) {
        if (device.HasCommand("explode")) {
            throw Exception("Test", "handler failed");
        }
        if (device.HasCommand("explode-std")) {
            throw std::runtime_error("plain failure");
        }
    };
    // The worker has to run here; without it the check below that no command ran "on worker" would
    // prove nothing.
    interface.Start();
    interface.SendDeviceReport(MakeDevice("d1", 1));
    ASSERT_EQ(d1.NextReport().size(), 1u);

    Device bad("d1");
    bad.SetCommand("explode", 1);
    d1.SendCommand(bad);
    Device badStd("d1");
    badStd.SetCommand("explode-std", 1);
    d1.SendCommand(badStd);
    d1.SendRaw("not a message");  // no ProtocolV1 header
    Device good("d1");
    good.SetCommand("set_led", std::string("on"));
    d1.SendCommand(good);

    // Four messages were sent but only three reach the handler, because the raw frame is rejected
    // earlier. Both throwing commands are recorded before they throw, so the good one is at index
    // 2.
    ASSERT_TRUE(WaitFor([&] { return interface.Commands().size() == 3; }));
    const auto commands = interface.Commands();
    EXPECT_EQ(commands[2].GetCommand("set_led").GetProperty<std::string>(), "on");
    for (const auto& call : interface.Calls()) {
        EXPECT_EQ(call.find("on worker"), std::string::npos) << call;
    }
    ASSERT_TRUE(log.WaitForText("Device command message skipped"));
    EXPECT_TRUE(log.Contains("Commands for device d1 failed: [ EXCEPTION ] Test: handler failed"));
    EXPECT_TRUE(log.Contains("Commands for device d1 failed: plain failure"));
    // One ERROR line for each bad message: two for the exceptions and one for the raw frame.
    EXPECT_EQ(log.Count("[ ERROR ]"), 3u) << log.Text();
}

// Every one of these is logged at ERROR and skipped; the worker keeps going
// and still handles the good event that follows.
TEST(DIBase, BadSystemEventsAreLoggedAndSkipped)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    InterfaceHub hub;
    ConsoleLog log;
    RecordingInterface interface("i1");
    interface.Start();
    // An event published before the interface has subscribed would reach nobody, and the waits
    // below would run out.
    ASSERT_TRUE(hub.system.WaitForSubscriber());

    // Each case pairs a bad event with a piece of the text its log line must contain.
    const struct {
        const char* name;
        std::function<void()> send;
        const char* logged;
    } cases[] = {
        {"frame without header", [&] { hub.system.SendRaw("garbage"); }, "incompatible message received"},
        {"device payload not JSON", [&] { hub.system.Send(Event(EVENT_TYPE_DEVICE, "{not json")); }, "rapidjson"},
        {"service payload not JSON", [&] { hub.system.Send(Event(EVENT_TYPE_SERVICE, "]")); }, "rapidjson"},
        {"unknown event type", [&] { hub.system.Send(Event(static_cast<TEventType>(9), "{}")); },
         "Event type not recognized"},
        {"unknown device event value", [&] { hub.system.SendDeviceEvent(9, {"x"}); },
         "Device event type not recognized"},
        {"unknown service event value", [&] { hub.system.SendServiceEvent(5); }, "Service event type not recognized"},
    };
    // A running total, since the log keeps earlier lines: 1 after the first case, 6 after the
    // last.
    std::size_t errors = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.send();
        ++errors;
        // Waiting here ties each error to the case that caused it. The text search below covers
        // the whole log, so for the second "rapidjson" case it is this count that shows a new
        // line.
        ASSERT_TRUE(WaitFor([&] { return log.Count("[ ERROR ]") == errors; })) << log.Text();
        EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    }
    // DynamicObject::ThreadMain() logs at FATAL whatever escapes Worker(), so zero means that no
    // bad event ended the worker.
    EXPECT_EQ(log.Count("[ FATAL ]"), 0u);

    // Value 1 gives one "discovered" entry per id, 2 gives "updated", and 0 adds no entry. Service
    // value 1 records "start"; 2 records "stop" and also lets the worker loop end.
    hub.system.SendDeviceEvent(1, {"a", "b"});
    hub.system.SendDeviceEvent(2, {"a"});
    hub.system.SendDeviceEvent(0, {"a"});
    hub.system.SendServiceEvent(1);
    hub.system.SendServiceEvent(2);
    // Once the worker has ended it can add nothing more, so the list can be compared as a whole.
    ASSERT_TRUE(WaitFor([&] { return interface.workerEnded.load(); }));
    EXPECT_EQ(interface.Calls(),
              (std::vector<std::string>{"discovered a", "discovered b", "updated a", "start", "stop"}));
}

TEST(DIBase, LostDevicesAreForgottenHereAndRegisterAgainOnTheirNextReport)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    InterfaceHub hub;
    FakeReplier deviceRegister("core/interfaces/i1/register", "OK");
    auto d = std::make_unique<FakeDeviceChannels>("d");
    ConsoleLog log;
    RecordingInterface interface("i1");
    interface.Start();
    ASSERT_TRUE(hub.system.WaitForSubscriber());
    interface.SendDeviceReport(MakeDevice("d", 1));
    ASSERT_EQ(d->NextReport().size(), 1u);

    // Only d was registered; e is unknown here, yet its lost handler must be called as well.
    hub.system.SendDeviceEvent(3, {"d", "e"});
    // Ids are handled in the order sent, so seeing e means that d has been dealt with.
    ASSERT_TRUE(interface.WaitForCall("lost e"));
    EXPECT_EQ(interface.Calls(), (std::vector<std::string>{"lost d", "lost e"}));
    const std::string text = log.Text();
    const auto lostD = text.find("Device lost: d");
    const auto lostE = text.find("Device lost: e");
    const auto notRegistered = text.find("Device with id: e not registered.");
    ASSERT_NE(lostD, std::string::npos);
    ASSERT_NE(lostE, std::string::npos);
    ASSERT_NE(notRegistered, std::string::npos);
    EXPECT_LT(lostD, lostE);
    EXPECT_LT(lostE, notRegistered);
    // d was in the table, so forgetting it must not produce the line that e gets.
    EXPECT_EQ(text.find("Device with id: d not registered."), std::string::npos);

    // Forgotten here, so the next report registers d again.
    interface.SendDeviceReport(MakeDevice("d", 2));
    EXPECT_EQ(deviceRegister.Requests(), (std::vector<std::string>{"d", "d"}));
    const auto report = d->NextReport();
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].GetState("level").GetProperty<int>(), 2);
}

// The device's command thread reports the device while another thread
// forgets it: the holder leaves the table under the lock and is stopped
// outside it, so both finish.
TEST(DIBase, UnregisteringWhileTheCommandThreadReportsDoesNotDeadlock)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    InterfaceHub hub;
    FakeReplier deviceRegister("core/interfaces/i1/register", "OK");
    FakeDeviceChannels d1("d1");
    ConsoleLog log;
    RecordingInterface interface("i1");
    // The flags make the two threads overlap: unregistration starts only once the handler is
    // running, and the handler reports only once unregistration is under way.
    std::atomic<bool> inHandler{false};
    std::atomic<bool> unregistering{false};
    std::atomic<bool> reported{false};
    interface.onCommand = [&](const Device& device) {
        inHandler = true;
        WaitFor([&] { return unregistering.load(); });
        interface.SendDeviceReport(MakeDevice(device.GetId(), 5));
        reported = true;
    };
    // Start() is not called: commands reach the handler on the device's own thread without the
    // worker.
    interface.SendDeviceReport(MakeDevice("d1", 1));
    ASSERT_EQ(d1.NextReport().size(), 1u);

    Device command("d1");
    command.SetCommand("report", 1);
    d1.SendCommand(command);
    ASSERT_TRUE(WaitFor([&] { return inHandler.load(); }));
    auto unregister = std::async(std::launch::async, [&] {
        unregistering = true;
        interface.UnregisterDevice("d1");
    });
    // The bounded wait lets a deadlock be named in the failure message.
    ASSERT_EQ(unregister.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "deadlock";
    // Needs no wait of its own: UnregisterDevice() stops the holder before it returns, so the
    // handler has finished.
    EXPECT_TRUE(reported.load());
    // The report found d1 gone and registered it again.
    EXPECT_EQ(deviceRegister.Requests(), (std::vector<std::string>{"d1", "d1"}));
}

// A handler that forgets its own device must not join its own thread.
TEST(DIBase, CommandHandlerMayForgetItsOwnDevice)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    InterfaceHub hub;
    FakeReplier deviceRegister("core/interfaces/i1/register", "OK");
    FakeDeviceChannels d1("d1");
    FakeDeviceChannels d2("d2");
    ConsoleLog log;
    // Held by pointer so that it can be destroyed before the log is read, which brings lines from
    // its shutdown into the count.
    auto interface = std::make_unique<RecordingInterface>("i1");
    std::atomic<int> handled{0};
    interface->onCommand = [&](const Device& device) {
        interface->UnregisterDevice(device.GetId());
        // Counted after UnregisterDevice() returns, so reaching 1 proves that the call came back
        // on the device's own thread.
        ++handled;
    };
    interface->SendDeviceReport(MakeDevice("d1", 1));
    // d2 gives the test thread a second device to forget later.
    interface->SendDeviceReport(MakeDevice("d2", 1));
    Device command("d1");
    command.SetCommand("forget", 1);
    d1.SendCommand(command);
    ASSERT_TRUE(WaitFor([&] { return handled.load() == 1; }));
    // d1's holder is stopped by the next unregistration on another thread.
    interface->UnregisterDevice("d2");
    interface.reset();
    // Neither the later unregistration nor the shutdown may try to forget a device that has
    // already gone.
    EXPECT_EQ(log.Count("not registered."), 0u) << log.Text();
}

namespace {

// Ends the program when a scenario does not finish in time: a thread that
// blocks for good would otherwise hang the test run instead of failing it.
class Watchdog {
public:
    Watchdog(std::chrono::seconds bound, std::string what)
        : thread_([this, bound, what] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!finished_.wait_for(lock, bound, [this] { return done_; })) {
                  std::cerr << ("watchdog: " + what + " did not finish within " + std::to_string(bound.count()) +
                                " s\n")
                            << std::flush;
                  std::_Exit(1);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            done_ = true;
        }
        finished_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace

// The hub takes the device but never reads its reports. Once the channel is
// full a report is dropped after a bounded wait, never sent with a wait that
// lasts for good under the devices lock: the reporting thread goes on, the
// worker still forgets a lost device (which takes that lock), the device
// registers again after the delay, and the destructor returns.
TEST(DIBase, HubThatNeverReadsReportsCannotWedgeTheInterface)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    InterfaceHub hub;
    FakeReplier deviceRegister("core/interfaces/i1/register", "OK");
    FakeDeviceChannels unread("unread");  // bound, never read
    ConsoleLog log;
    Watchdog watchdog(std::chrono::seconds(60), "reporting to a hub that does not read");
    auto interface = std::make_unique<RecordingInterface>("i1");
    interface->Start();
    ASSERT_TRUE(hub.system.WaitForSubscriber());

    // Far more than the channel's queues and the socket buffers hold.
    constexpr int kReports = 5000;
    for (int level = 0; level < kReports; ++level) {
        Device device = MakeDevice("unread", level);
        device.SetState("padding", std::string(1024, 'p'));
        interface->SendDeviceReport(device);
    }
    ASSERT_TRUE(
        log.WaitForText("Reports of device unread are dropped: the hub took no report of device unread within " +
                        std::to_string(DeviceInterfaces::DIBase::kReportSendTimeoutMs) + " ms"))
        << log.Text();
    // Logged once per outage, not once per dropped report.
    EXPECT_LE(log.Count("Reports of device unread are dropped"), log.Count("reach the hub again") + 1);

    // Past the delay the next report registers the device again.
    const auto registrations = deviceRegister.Requests().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(DeviceInterfaces::DIBase::kRegisterAgainDelayMs + 200));
    interface->SendDeviceReport(MakeDevice("unread", -1));
    EXPECT_EQ(deviceRegister.Requests().size(), registrations + 1);

    hub.system.SendDeviceEvent(3, {"unread"});
    EXPECT_TRUE(interface->WaitForCall("lost unread"));

    const auto start = std::chrono::steady_clock::now();
    interface.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(hub.interfaceUnregister.Requests(), std::vector<std::string>{"i1"});
}
