#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "../../interfaces/tests/FakeHub.h"
#include "tarnweld/core/AppBase.h"

using namespace Tarnweld;
using TarnweldTest::ConsoleLog;
using TarnweldTest::DecodeDevices;
using TarnweldTest::EncodeDevices;
using TarnweldTest::FakeReplier;
using TarnweldTest::FakeSystemChannel;
using TarnweldTest::WaitFor;

namespace {

// Accepts ids that start with "door-" and notes every hook call as a line of text, in call order.
class RecordingApplication : public Applications::AppBase {
public:
    explicit RecordingApplication(const std::string& name) : AppBase(name)
    {
        AddDeviceMatchPattern(std::regex("door-.*"));
        // The tests look for warnings and errors in the console output, so the log has to go
        // there.
        GetLogClient()->LogToConsole(true);
    }
    // The worker calls this class's hooks, which use mutex_ and calls_. It must end here, since
    // both are gone by the time the base destructor runs.
    ~RecordingApplication() override { Stop(); }

    // Returns a copy made under the lock, because the worker may still be adding lines.
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }
    std::atomic<bool> workerEnded{false};

protected:
    void Worker() override
    {
        // The body is empty because the hooks are called from within WorkerLoop().
        while (WorkerLoop(20)) {
        }
        // Set after the last hook has returned, so a test that sees it true can compare the full
        // list of calls.
        workerEnded = true;
    }
    void HandleServiceStart() override { Record("start"); }
    void HandleServiceStop() override { Record("stop"); }
    void HandleDeviceDiscovery(const Device& device) override { Record("discovered " + Describe(device)); }
    void HandleDeviceUpdate(const Device& device) override { Record("updated " + Describe(device)); }
    void HandleDeviceLost(const Device& device) override { Record("lost " + Describe(device)); }

private:
    // Gives "door-1 open=yes" for a device with that state and "door-9 no state" for one that
    // holds only its id, which tells a fetched device from a bare one.
    static std::string Describe(const Device& device)
    {
        return device.GetId() + (device.HasState("open") ? " open=" + device.GetState("open").GetProperty<std::string>()
                                                         : std::string(" no state"));
    }
    void Record(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back(call);
    }
    std::mutex mutex_;  // guards calls_
    std::vector<std::string> calls_;
};

// The hub's cache as the request channel of "a1" answers from it: the cached
// device, or one with only the id; requests listed in drop go unanswered.
class FakeRequestChannel {
public:
    explicit FakeRequestChannel(std::vector<int> drop = {})
        : drop_(std::move(drop)),
          replier_("core/applications/a1/request",
                   [this](const std::string& request, int index) { return Answer(request, index); })
    {
        Device door("door-1");
        door.SetState("open", std::string("yes"));
        cache_.emplace("door-1", door);
    }

    // The ids of each request, in order.
    std::vector<std::vector<std::string>> RequestedIds()
    {
        std::vector<std::vector<std::string>> result;
        for (const std::string& frame : replier_.Requests()) {
            std::vector<std::string> ids;
            for (const Device& device : DecodeDevices(frame)) {
                ids.push_back(device.GetId());
            }
            result.push_back(ids);
        }
        return result;
    }
    // Needs at least one request to have arrived, since back() has no meaning on an empty list.
    std::vector<Device> LastRequest() { return DecodeDevices(replier_.Requests().back()); }

private:
    std::string Answer(const std::string& request, int index)
    {
        // An empty answer means that no reply is sent. Requests count from 0, so a drop list of
        // {1} silences the second one.
        for (int dropped : drop_) {
            if (dropped == index) {
                return "";
            }
        }
        std::vector<Device> reply;
        for (const Device& device : DecodeDevices(request)) {
            const auto cached = cache_.find(device.GetId());
            reply.push_back(cached != cache_.end() ? cached->second : Device(device.GetId()));
        }
        return EncodeDevices(reply);
    }

    std::vector<int> drop_;
    std::map<std::string, Device> cache_;  // fixed before the replier starts
    FakeReplier replier_;
};

// The channels an application needs to join and leave. Declare it before the application, so that
// it still answers when the application's destructor unregisters.
struct ApplicationHub {
    FakeSystemChannel system;
    FakeReplier applicationRegister{"core/applications/register", "OK"};
    FakeReplier applicationUnregister{"core/applications/unregister", "OK"};
};

}  // namespace

TEST(AppBase, MatchingDeviceEventsReachTheHooksWithTheHubsDevices)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    ApplicationHub hub;
    FakeRequestChannel requests;
    ConsoleLog log;
    {
        RecordingApplication application("a1");
        EXPECT_EQ(hub.applicationRegister.Requests(), std::vector<std::string>{"a1"});
        application.Start();
        // The events are sent only once, so the subscription must be in place before the first.
        ASSERT_TRUE(hub.system.WaitForSubscriber());

        hub.system.SendServiceEvent(1);
        hub.system.SendDeviceEvent(1, {"door-1", "lamp-2"});  // one request, door-1 only
        hub.system.SendDeviceEvent(2, {"door-9"});            // unknown to the hub
        hub.system.SendDeviceEvent(2, {"lamp-2"});            // no match: no request
        hub.system.SendDeviceEvent(3, {"lamp-3", "door-1"});  // no request at all
        hub.system.SendDeviceEvent(7, {"lamp-2"});            // unknown value, nothing matches: ignored
        hub.system.SendServiceEvent(2);
        ASSERT_TRUE(WaitFor([&] { return application.workerEnded.load(); }));

        // Seven events give five calls. door-9 has no state because the hub answers an unknown id
        // with a bare device, and the lost door-1 has none, although the hub has it cached,
        // because a loss is not looked up.
        EXPECT_EQ(application.Calls(),
                  (std::vector<std::string>{"start", "discovered door-1 open=yes", "updated door-9 no state",
                                            "lost door-1 no state", "stop"}));
        // Only the first two device events with a matching id ask the hub, and lamp-2 is removed
        // before the request is built.
        EXPECT_EQ(requests.RequestedIds(), (std::vector<std::vector<std::string>>{{"door-1"}, {"door-9"}}));
        // The event of value 7 must leave no error either: its only id is filtered out before the
        // value is looked at.
        EXPECT_EQ(log.Count("[ ERROR ]"), 0u) << log.Text();
    }
    EXPECT_EQ(hub.applicationUnregister.Requests(), std::vector<std::string>{"a1"});
}

// A matching device event of an unknown value, like any bad event, is logged
// and skipped; the worker goes on.
TEST(AppBase, BadSystemEventsAreLoggedAndSkipped)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    ApplicationHub hub;
    FakeRequestChannel requests;
    ConsoleLog log;
    RecordingApplication application("a1");
    application.Start();
    ASSERT_TRUE(hub.system.WaitForSubscriber());

    // door-1 matches, so this time the unknown value is reached and throws; lamp-2 alone would
    // have been ignored.
    hub.system.SendDeviceEvent(7, {"lamp-2", "door-1"});
    hub.system.Send(Event(EVENT_TYPE_DEVICE, "not json"));
    hub.system.SendRaw("OK");
    hub.system.SendDeviceEvent(1, {"door-1"});
    // Events are handled in order, so once the good one is recorded, the three bad ones before it
    // have been dealt with and their errors can be counted.
    ASSERT_TRUE(WaitFor([&] { return !application.Calls().empty(); }));
    EXPECT_EQ(application.Calls(), std::vector<std::string>{"discovered door-1 open=yes"});
    EXPECT_EQ(log.Count("[ ERROR ]"), 3u) << log.Text();
    EXPECT_TRUE(log.Contains("Device event type not recognized"));
    // An error must not end the worker, which is still looping here.
    EXPECT_FALSE(application.workerEnded.load());
}

TEST(AppBase, RequestsReturnTheHubsDeviceAndSurviveAMissingReply)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    ApplicationHub hub;
    FakeRequestChannel requests({1});  // the second request gets no reply
    ConsoleLog log;
    RecordingApplication application("a1");

    Device command("door-1");
    command.SetCommand("open", std::string("now"));
    // The answer has the cached state and lacks the command, which shows that it is the hub's
    // device and not an echo of the one sent.
    const Device reply = application.SendDeviceCommandsRequest(command);
    EXPECT_EQ(reply.GetId(), "door-1");
    EXPECT_EQ(reply.GetState("open").GetProperty<std::string>(), "yes");
    EXPECT_FALSE(reply.HasCommand("open"));
    ASSERT_EQ(requests.LastRequest().size(), 1u);
    EXPECT_EQ(requests.LastRequest()[0].GetCommand("open").GetProperty<std::string>(), "now");

    // Waits out the sender's full time-out of 1000 ms, then returns an empty device instead of
    // throwing.
    const Device lost = application.SendDeviceDetailsRequest("door-1");
    EXPECT_FALSE(lost.IsValid());
    EXPECT_TRUE(log.Contains("[ WARN ]")) << log.Text();
    EXPECT_TRUE(log.Contains("No reply from the hub for device door-1"));

    // The timed-out socket was replaced: the next request goes out and is answered.
    const Device unknown = application.SendDeviceDetailsRequest("door-5");
    // A device the hub does not know is valid and has an id but no states, unlike the empty device
    // that stands for a missing reply.
    EXPECT_TRUE(unknown.IsValid());
    EXPECT_EQ(unknown.GetId(), "door-5");
    EXPECT_TRUE(unknown.States().Empty());
    // The unanswered request is listed too: it reached the hub, and only its reply was missing. It
    // is not sent again, so door-1 appears twice and not three times.
    EXPECT_EQ(requests.RequestedIds(), (std::vector<std::vector<std::string>>{{"door-1"}, {"door-1"}, {"door-5"}}));
}

TEST(AppBase, FilterKeepsMatchingIdsInOrder)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    ApplicationHub hub;
    // No request channel is set up here: the sender opens its socket without waiting for a peer,
    // and filtering sends nothing.
    RecordingApplication application("a1");
    std::vector<std::string> ids = {"a", "door-2", "lamp", "door-3"};
    application.FilterDeviceIdsVector(ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"door-2", "door-3"}));
}
