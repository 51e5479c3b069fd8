/*
 * Checks how events turn into handler calls, first by passing single events to EventHandler, then
 * by publishing whole frames that EventCallbackSystem receives and walks. Recorder writes each
 * call down as a string, so one vector comparison covers which handlers ran, with what content and
 * in what order. The socket tests share a fixture that proves the subscription with probe messages
 * and drains these before a test sends its own frame.
 */
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/EventCallbackCommon.h"
#include "tarnweld/core/EventExceptions.h"
#include "tarnweld/core/LogClient.h"
#include "tarnweld/ipc/Sockets.h"

namespace Tarnweld {
namespace {

// Records what the dispatcher calls, in order.
class Recorder : public EventCallbackCommon {
public:
    std::vector<std::string> calls;

    void HandleServiceStart() override { calls.push_back("handle-start"); }
    void HandleServiceStop() override { calls.push_back("handle-stop"); }
    void ServiceStartCallback() override { calls.push_back("start"); }
    void ServiceStopCallback() override { calls.push_back("stop"); }
    void DeviceEventHandler(const DeviceEvent& event) override
    {
        // Value 1 with ids a and b gives "device 1: a b"; without ids the text ends at the colon,
        // as in "device 9:".
        std::string call = "device " + std::to_string(event.GetValue()) + ":";
        for (const std::string& id : event.GetIds()) {
            call += " " + id;
        }
        calls.push_back(call);
    }

protected:
    // Recording the report in the same vector as the handler calls lets a test see that the
    // problem is reported before the device handler runs.
    void ReportEventProblem(const std::string& message) override { calls.push_back("problem: " + message); }
};

// Like the module bases: also a log client, and relies on the default report.
class LoggingRecorder : public Recorder, public Log::ILogClient {
public:
    void Log(const std::string& message, const Log::ELogLevel& level) override
    {
        calls.push_back("log " + std::to_string(level) + ": " + message);
    }

protected:
    // Bypasses the override in Recorder by naming the base class, so the message ends up in Log()
    // rather than as a "problem: " entry.
    void ReportEventProblem(const std::string& message) override { EventCallbackCommon::ReportEventProblem(message); }
};

enum class Outcome { Calls, TypeError, ServiceValueError, ParseError };

TEST(EventCallback, EventHandlerDispatch)
{
    struct Case {
        const char* name;
        Event event;
        Outcome outcome;
        std::vector<std::string> calls;
    };
    // The type alone picks the branch: "type 7" carries a valid service payload and still throws.
    // Service value 0 is accepted without a call, and "{}" behaves the same, while 5 is rejected.
    const std::vector<Case> cases = {
        {"service start", ServiceEvent(1).Encode(), Outcome::Calls, {"start"}},
        {"service stop", ServiceEvent(2).Encode(), Outcome::Calls, {"stop"}},
        {"service none", ServiceEvent(0).Encode(), Outcome::Calls, {}},
        {"service value 5", ServiceEvent(5).Encode(), Outcome::ServiceValueError, {}},
        {"service payload without value", Event(EVENT_TYPE_SERVICE, "{}"), Outcome::Calls, {}},
        {"service payload not JSON", Event(EVENT_TYPE_SERVICE, "start"), Outcome::ParseError, {}},
        {"device discovered", DeviceEvent(1, {"a", "b"}).Encode(), Outcome::Calls, {"device 1: a b"}},
        // The module bases judge the device value, not this dispatcher.
        {"device value 9", DeviceEvent(9, {}).Encode(), Outcome::Calls, {"device 9:"}},
        {"device ids not strings",
         Event(EVENT_TYPE_DEVICE, "{\"device_event\":2,\"id\":[\"a\",7,{}]}"),
         Outcome::Calls,
         {"problem: device event: skipped 2 element(s) of \"id\" that are not strings", "device 2: a"}},
        {"device payload not JSON", Event(EVENT_TYPE_DEVICE, "{\"id\":["), Outcome::ParseError, {}},
        {"type 7", Event(static_cast<TEventType>(7), ServiceEvent(1).Encode().GetData()), Outcome::TypeError, {}},
        {"type 0", Event(), Outcome::TypeError, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        switch (c.outcome) {
        case Outcome::Calls:
            EXPECT_NO_THROW(recorder.EventHandler(c.event));
            break;
        case Outcome::TypeError:
            EXPECT_THROW(recorder.EventHandler(c.event), EventCallbackTypeException);
            break;
        case Outcome::ServiceValueError:
            EXPECT_THROW(recorder.EventHandler(c.event), ServiceEventCallbackTypeException);
            break;
        case Outcome::ParseError:
            // Parse failures are matched by the base class, the two cases above by their own
            // exception types.
            EXPECT_THROW(recorder.EventHandler(c.event), Exception);
            break;
        }
        // Also runs after an expected throw: those cases list no calls, so a handler that ran
        // before the exception would fail here.
        EXPECT_EQ(recorder.calls, c.calls);
    }
}

TEST(EventCallback, ExceptionTexts)
{
    EXPECT_STREQ(EventCallbackTypeException().what(), "[ EXCEPTION ] EventCallback: Event type not recognized");
    EXPECT_STREQ(ServiceEventCallbackTypeException().what(),
                 "[ EXCEPTION ] ServiceEventCallback: Service event type not recognized");
    EXPECT_STREQ(DeviceEventCallbackTypeException().what(),
                 "[ EXCEPTION ] DeviceEventCallback: Device event type not recognized");
}

TEST(EventCallback, SkippedIdsReachTheLogOfALogClient)
{
    LoggingRecorder recorder;
    recorder.EventHandler(Event(EVENT_TYPE_DEVICE, "{\"device_event\":1,\"id\":[null,\"a\"]}"));
    EXPECT_EQ(recorder.calls,
              (std::vector<std::string>{"log " + std::to_string(Log::LogLevel::WARN) +
                                            ": device event: skipped 1 element(s) of \"id\" that are not strings",
                                        "device 1: a"}));
}

// A publisher and a subscriber on a fresh in-process address, with the
// subscription known to have arrived.
class EventCallbackSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Static, so it keeps counting across the tests of this process. Together with the process
        // id it gives each test its own address, and leftovers of an earlier test cannot arrive.
        static std::atomic<int> counter{0};
        const std::string name = "event-callback-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        publisher_ = std::make_shared<Socket::ZMQ::Publish>(Socket::ZMQ::PathInproc(name, true));
        subscriber_ = std::make_shared<Socket::ZMQ::Subscribe>(Socket::ZMQ::PathInproc(name, false));
        subscriber_->SetTimeout(20);
        bool joined = false;
        // A publisher drops messages for which it knows no subscription yet, so a single probe
        // could be lost. Receive gives an empty string on time-out, hence 250 attempts of 20 ms
        // wait about 5 seconds at most.
        for (int attempt = 0; attempt < 250 && !joined; ++attempt) {
            publisher_->Send("probe");
            joined = subscriber_->Receive() == "probe";
        }
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on an
        // unconnected pair.
        ASSERT_TRUE(joined);
        // More than one probe may have got through. One left in the queue would be taken for the
        // frame of the test, so read until 20 ms pass without a message.
        while (!subscriber_->Receive().empty()) {
        }
        // The short time-out suited polling; from here on a frame is really expected and a busy
        // machine may need longer.
        subscriber_->SetTimeout(5000);
    }

    std::shared_ptr<Socket::ZMQ::Publish> publisher_;
    std::shared_ptr<Socket::ZMQ::Subscribe> subscriber_;
};

TEST_F(EventCallbackSystemTest, EveryEventItemInOrderOthersSkipped)
{
    Protocols::ProtocolV1 message;
    message << ServiceEvent(1).Encode();
    BinaryBuffer device;
    device.Append(std::string("device"));
    message.AppendBinaryBuffer("CTarnweldCoreDevice", device);
    message << DeviceEvent(1, {"d1"}).Encode();
    message.AppendBinaryBuffer("SomethingElse", device);  // type id 0
    message << ServiceEvent(2).Encode();
    // All five items travel in one frame, so the single EventCallbackSystem call below has to step
    // over the two foreign items to reach "stop".
    message.Send(*publisher_);

    Recorder recorder;
    recorder.EventCallbackSystem(subscriber_);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"start", "device 1: d1", "stop"}));
}

TEST_F(EventCallbackSystemTest, DamagedTailEndsTheWalk)
{
    Protocols::ProtocolV1 message;
    message << ServiceEvent(1).Encode();
    std::string frame = static_cast<std::string>(message);
    // The tag 0x05 calls for four value bytes and two follow. The walk must end there without an
    // exception, keeping the call already made for the intact event.
    frame += std::string("\x05\x01\x02", 3);  // a cut-off number item
    publisher_->Send(frame);

    Recorder recorder;
    recorder.EventCallbackSystem(subscriber_);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"start"}));
}

TEST_F(EventCallbackSystemTest, ErrorsReachTheCaller)
{
    struct Case {
        const char* name;
        std::string frame;
        const char* what;
    };
    Protocols::ProtocolV1 unknownType;
    unknownType << Event(static_cast<TEventType>(7), "");
    // The first frame fails before an event is read. The second is well formed, so its error comes
    // from the dispatch of the event and must pass through EventCallbackSystem unchanged.
    const std::vector<Case> cases = {
        {"no header", "OK", "[ EXCEPTION ] ProtocolV1: incompatible message received"},
        {"unknown event type", static_cast<std::string>(unknownType),
         "[ EXCEPTION ] EventCallback: Event type not recognized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publisher_->Send(c.frame);
        Recorder recorder;
        try {
            recorder.EventCallbackSystem(subscriber_);
            // Reached if nothing was thrown. The failure is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "no exception";
        } catch (const Exception& error) {
            EXPECT_STREQ(error.what(), c.what);
        }
    }
}

}  // namespace
}  // namespace Tarnweld
