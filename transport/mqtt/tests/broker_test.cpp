// The client against a real mosquitto broker on loopback, anonymous access.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <string>

#include "MqttTestSupport.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/transport/mqtt/Client.h"

namespace {

using namespace Tarnweld::Transport::MQTT;
using Tarnweld::Exception;
using namespace Tarnweld::Testing;

// The test connections carry no credentials, so the listener has to allow anonymous clients; it is
// bound to loopback only.
std::string PlainListener(std::uint16_t port)
{
    return "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\n";
}

// Starts a broker on a free port, trying again should another process take
// the port between the probe and the broker's bind.
bool StartOnFreePort(Broker& broker, std::uint16_t& port)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each attempt probes for a new port. On success the caller's variable holds the port in
        // use, after three failures the last one tried.
        port = FreePort();
        if (broker.Start(PlainListener(port))) {
            return true;
        }
    }
    return false;
}

// The numeric address matches the listener's and needs no name resolution. Fields not set here
// keep their defaults.
SConnection Loopback(std::uint16_t port, std::int32_t qos = 0)
{
    SConnection connection;
    connection.host = "127.0.0.1";
    connection.port = port;
    connection.qos = qos;
    return connection;
}

// One broker serves all tests of a suite, so they keep apart by using different topics. Each test
// gets a fixture object, and so a client, of its own. The parameterised suite derived from this
// one runs the set-up again and gets a new broker.
class MqttBrokerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        directory_ = std::make_unique<TemporaryDirectory>();
        broker_ = std::make_unique<Broker>(directory_->Path());
        ASSERT_TRUE(StartOnFreePort(*broker_, port_)) << broker_->Log();
    }
    static void TearDownTestSuite()
    {
        // The broker goes first, because it still writes its log into the directory while it shuts
        // down.
        broker_.reset();
        directory_.reset();
    }

    // Connects, starts the network thread and waits for the broker's answer.
    void ConnectAndListen(Context& context, const Recorder& recorder)
    {
        // The recorder has to be attached before this, or the answer goes unrecorded and the wait
        // runs into its bound. The broker's answer is handled on the network thread, so it can be
        // waited for only after Listen.
        client_.Connect(context);
        client_.Listen(context);
        ASSERT_TRUE(WaitFor([&] { return !recorder.Connects().empty(); })) << broker_->Log();
        // A connect callback also comes when the broker refuses the client; code 0 means accepted.
        ASSERT_EQ(recorder.Connects().front(), 0);
    }

    void SubscribeAndWait(Context& context, const Recorder& recorder, const std::string& topic)
    {
        // Counted before the call, since the acknowledgement may arrive before Subscribe returns.
        // Waiting for a non-empty list would not do: on a second subscription the first one's
        // entry would satisfy it.
        const std::size_t before = recorder.Subscribes().size();
        ASSERT_TRUE(client_.Subscribe(context, topic));
        ASSERT_TRUE(WaitFor([&] { return recorder.Subscribes().size() > before; }));
    }

    // These are static because the suite's set-up runs without a fixture object.
    static std::unique_ptr<TemporaryDirectory> directory_;
    static std::unique_ptr<Broker> broker_;
    static std::uint16_t port_;
    Client client_;
};

std::unique_ptr<TemporaryDirectory> MqttBrokerTest::directory_;
std::unique_ptr<Broker> MqttBrokerTest::broker_;
std::uint16_t MqttBrokerTest::port_ = 0;

class MqttRoundTrip : public MqttBrokerTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(MqttRoundTrip, PublishedBytesArriveWithTheGrantedQos)
{
    const std::int32_t qos = GetParam();
    const std::string topic = "tarnweld/round-trip/" + std::to_string(qos);
    // Declared before the contexts and so destroyed after them, because the contexts' callbacks
    // point to the recorders.
    Recorder subscriberEvents, publisherEvents;
    // An empty client id makes each context generate its own. Two clients with the same id would
    // push each other off the broker.
    Context subscriber("subscriber", "", Loopback(port_, qos), {}, {}, {});
    Context publisher("publisher", "", Loopback(port_, qos), {}, {}, {});
    subscriberEvents.Attach(subscriber);
    publisherEvents.Attach(publisher);
    ConnectAndListen(subscriber, subscriberEvents);
    ConnectAndListen(publisher, publisherEvents);

    // The filter for QoS 1 is "tarnweld/round-trip/1/#". It matches the topic ending in "/a" used
    // below, and the message has to carry that topic, not the filter.
    SubscribeAndWait(subscriber, subscriberEvents, topic + "/#");
    const auto [messageId, granted] = subscriberEvents.Subscribes().front();
    EXPECT_GT(messageId, 0);
    // One filter gives one entry. A broker may grant less than was asked for, so equality shows
    // that the requested QoS reached it and was accepted.
    EXPECT_EQ(granted, std::vector<std::int32_t>{qos});

    // Binary payload: a zero byte and bytes above 0x7f must survive.
    const std::string payload("one\0two\xff\x80", 9);
    // The payload is 3 + 1 + 3 + 2 = 9 bytes long. Without the explicit length the string would
    // end at the zero byte and hold just "one".
    ASSERT_TRUE(client_.Publish(publisher, payload, topic + "/a"));
    ASSERT_TRUE(WaitFor([&] { return !subscriberEvents.Messages().empty(); }));
    const auto message = subscriberEvents.Messages().front();
    EXPECT_EQ(message.topic, topic + "/a");
    EXPECT_EQ(message.payload, payload);

    // The library's own log lines reach the log slot.
    EXPECT_TRUE(publisherEvents.LogContains(MOSQ_LOG_DEBUG, "Client " + publisher.GetClientId() + " sending CONNECT"));

    client_.Disconnect(publisher);
    ASSERT_TRUE(WaitFor([&] { return !publisherEvents.Disconnects().empty(); }));
    // A disconnect that the client asked for is reported with 0, a lost connection with an error
    // code.
    EXPECT_EQ(publisherEvents.Disconnects().front(), 0);
    client_.Disconnect(subscriber);
}

// Each value runs as a test of its own and, through the topic name, on a topic of its own.
INSTANTIATE_TEST_SUITE_P(Qos, MqttRoundTrip, ::testing::Values(0, 1));

// Proves that a message does not arrive without waiting for a timeout: messages that must arrive
// later serve as markers.
TEST_F(MqttBrokerTest, UnsubscribedTopicNoLongerArrives)
{
    Recorder events;
    Context context("unsubscriber", "", Loopback(port_, 1), {}, {}, {});
    events.Attach(context);
    ConnectAndListen(context, events);
    SubscribeAndWait(context, events, "tarnweld/unsubscribe/dropped");
    SubscribeAndWait(context, events, "tarnweld/unsubscribe/kept");

    ASSERT_TRUE(client_.Unsubscribe(context, "tarnweld/unsubscribe/dropped"));
    // Packets of one connection are handled in order: once this later
    // subscription is acknowledged, the unsubscription has taken effect.
    SubscribeAndWait(context, events, "tarnweld/unsubscribe/marker");

    // In order from one publisher at QoS 1: the kept topic's message arriving
    // means the dropped one would have arrived before it.
    ASSERT_TRUE(client_.Publish(context, "dropped", "tarnweld/unsubscribe/dropped"));
    ASSERT_TRUE(client_.Publish(context, "kept", "tarnweld/unsubscribe/kept"));
    ASSERT_TRUE(WaitFor([&] { return !events.Messages().empty(); }));
    // One copy serves both checks, so the size and the first entry describe the same moment. Had
    // the first message come through, it would stand in front of the kept one.
    const auto messages = events.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front().topic, "tarnweld/unsubscribe/kept");
    client_.Disconnect(context);
}

TEST_F(MqttBrokerTest, BindAddressIsUsedOrItsFailureReported)
{
    {
        Recorder events;
        SConnection connection = Loopback(port_);
        // A loopback source address can reach a loopback broker, so this half has to connect
        // normally.
        connection.bindAddress = "127.0.0.1";
        Context context("bound", "", connection, {}, {}, {});
        events.Attach(context);
        ConnectAndListen(context, events);
        client_.Disconnect(context);
    }
    // TEST-NET-1 is on no interface here: the bind fails before any packet.
    SConnection connection = Loopback(port_);
    connection.bindAddress = "192.0.2.1";
    Context context("bound", "", connection, {}, {}, {});
    try {
        // The bind happens inside Connect, so its failure is thrown here and no network thread is
        // needed.
        client_.Connect(context);
        FAIL() << "bound to an address of no interface";
    } catch (const Exception& error) {
        // Code 14 is MOSQ_ERR_ERRNO, which says that the cause is in errno; the message therefore
        // adds the number and its system text. On Linux 99 is EADDRNOTAVAIL.
        EXPECT_EQ(error.what(),
                  Exception::BuildExceptionMessage(
                      "MQTT", "unable to bind to 192.0.2.1 and connect with: 127.0.0.1:" + std::to_string(port_) +
                                  ". Reason: 14 / 99 [ Cannot assign requested address ]"));
    }
}

TEST_F(MqttBrokerTest, NoBrokerListeningIsReported)
{
    // The probe has closed its socket again, so a connection to this port is refused at once
    // instead of timing out.
    const std::uint16_t port = FreePort();
    Context context("nobody", "", Loopback(port), {}, {}, {});
    try {
        client_.Connect(context);
        FAIL() << "connected to a port nobody listens on";
    } catch (const Exception& error) {
        EXPECT_EQ(error.what(),
                  Exception::BuildExceptionMessage("MQTT", "unable to connect with: 127.0.0.1:" + std::to_string(port) +
                                                               ". Reason: 14 / 111 [ Connection refused ]"));
    }
    // Without a connection nothing can be sent.
    try {
        // Code 4 is MOSQ_ERR_NO_CONN, an error of the library itself, so the expected text has the
        // library's description and no errno.
        client_.Publish(context, "payload", "tarnweld/nowhere");
        FAIL() << "published without a connection";
    } catch (const Exception& error) {
        EXPECT_EQ(error.what(), Exception::BuildExceptionMessage(
                                    "MQTT", "unable to publish message on: 127.0.0.1:" + std::to_string(port) +
                                                ". Reason: 4 - The client is not currently connected."));
    }
    // Every call has a try block of its own, because the first exception would skip the calls
    // after it.
    try {
        client_.Subscribe(context, "tarnweld/#");
        FAIL() << "subscribed without a connection";
    } catch (const Exception& error) {
        EXPECT_EQ(error.what(),
                  Exception::BuildExceptionMessage(
                      "MQTT", "unable to subscribe on topic 'tarnweld/#' on: 127.0.0.1:" + std::to_string(port) +
                                  ". Reason: 4 - The client is not currently connected."));
    }
    try {
        client_.Unsubscribe(context, "tarnweld/#");
        FAIL() << "unsubscribed without a connection";
    } catch (const Exception& error) {
        EXPECT_EQ(error.what(),
                  Exception::BuildExceptionMessage(
                      "MQTT", "unable to unsubscribe topic 'tarnweld/#' on: 127.0.0.1:" + std::to_string(port) +
                                  ". Reason: 4 - The client is not currently connected."));
    }
}

// Reads the helper's output until the line appears or the bound passes.
bool WaitForLine(int fd, const std::string& line, std::string& seen)
{
    // The text gathers in the caller's string, so a line split over two reads, "conn" and
    // "ected\n", is still found. The line break belongs to the search, so a line counts only once
    // it is complete.
    return WaitFor([&] {
        pollfd entry{fd, POLLIN, 0};
        // Waiting at most 50 ms in poll keeps read from blocking, so that WaitFor gets to check
        // its deadline even if the helper stays silent.
        if (::poll(&entry, 1, 50) > 0) {
            char buffer[256];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                seen.append(buffer, static_cast<std::size_t>(got));
            }
        }
        return seen.find(line + "\n") != std::string::npos;
    });
}

// A broker publishes a will only if the connection ends without a DISCONNECT packet. The client
// therefore runs in a process of its own, where SIGKILL leaves it no chance to send one.
TEST_F(MqttBrokerTest, BrokerPublishesTheLastWillOfAClientThatDies)
{
    Recorder events;
    Context watcher("watcher", "", Loopback(port_, 1), {}, {}, {});
    events.Attach(watcher);
    ConnectAndListen(watcher, events);
    SubscribeAndWait(watcher, events, "tarnweld/will/#");

    int output = -1;
    // The last two arguments come back below as the topic and payload of the will. Standard output
    // goes to the pipe, while error output goes to helper.log.
    const pid_t helper = Spawn({TARNWELD_BINARY_DIR "/bin/mqtt-test-client", std::to_string(port_), "dying-client",
                                "tarnweld/will/dying-client", "gone"},
                               directory_->Path() / "helper.log", &output);
    ASSERT_GT(helper, 0);
    std::string seen;
    // The broker knows the will only after it has accepted the connection, so killing the helper
    // earlier would prove nothing.
    const bool connected = WaitForLine(output, "connected", seen);
    // The kill comes before the assertion, which leaves the test at once and would otherwise leave
    // the helper running.
    if (!connected) {
        ::kill(helper, SIGKILL);
    }
    ASSERT_TRUE(connected) << seen << ReadFile(directory_->Path() / "helper.log");
    // The subscription is already active, so a message at this point would mean that the will was
    // sent while the client was still alive.
    EXPECT_TRUE(events.Messages().empty());

    ::kill(helper, SIGKILL);
    // The kernel closes the socket of the killed process, and the broker takes that as a lost
    // connection. A death by signal gives -1 here, so the result is of no interest.
    WaitForExit(helper);
    ::close(output);
    ASSERT_TRUE(WaitFor([&] { return !events.Messages().empty(); })) << broker_->Log();
    EXPECT_EQ(events.Messages().front().topic, "tarnweld/will/dying-client");
    EXPECT_EQ(events.Messages().front().payload, "gone");
    client_.Disconnect(watcher);
}

TEST_F(MqttBrokerTest, ThrowingSlotDoesNotStopTheNetworkThread)
{
    Recorder events;
    Context context("thrower", "", Loopback(port_, 1), {}, {}, {});
    events.Attach(context);
    // Counted on the network thread and read by the test thread, hence atomic.
    std::atomic<int> delivered{0};
    // Set after Attach, so that messages come here instead of going to the recorder.
    context.SetMessageCallback([&](const std::string&, const std::string&) {
        // fetch_add returns the old value: the first message sees 0 and throws after being
        // counted, the second sees 1 and returns normally. A count of 2 therefore needs a thread
        // that survived the exception.
        if (delivered.fetch_add(1) == 0) {
            throw Exception("Test", "slot failure");
        }
    });
    ConnectAndListen(context, events);
    SubscribeAndWait(context, events, "tarnweld/throw");
    ASSERT_TRUE(client_.Publish(context, "first", "tarnweld/throw"));
    ASSERT_TRUE(client_.Publish(context, "second", "tarnweld/throw"));
    EXPECT_TRUE(WaitFor([&] { return delivered == 2; }));
    client_.Disconnect(context);
}

// A broker of its own: it is stopped and started again under the client.
TEST(MqttBrokerRestart, ClientReconnectsAndCarriesOn)
{
    // Declared before the broker, so that the broker is stopped before its directory is removed.
    TemporaryDirectory directory;
    Broker broker(directory.Path());
    std::uint16_t port = 0;
    ASSERT_TRUE(StartOnFreePort(broker, port)) << broker.Log();

    // The client and the recorder are declared before the context and outlive it, because its
    // callbacks refer to both.
    Client client;
    Recorder events;
    Context context("restart", "", Loopback(port, 1), {}, {}, {});
    events.Attach(context);
    // Clean session on a broker without persistence: subscriptions are renewed
    // on every connection, from the network thread.
    context.SetConnectCallback([&](std::int32_t code) {
        // A refused connection cannot carry a subscription. Each accepted one adds one entry to
        // the recorded subscriptions, which the waits below count.
        if (code == 0) {
            client.Subscribe(context, "tarnweld/restart");
        }
    });
    client.Connect(context);
    client.Listen(context);
    // The connect slot above stands in for the recorder's, so the test counts subscriptions
    // instead. The acknowledgement also shows that the subscription is in force.
    ASSERT_TRUE(WaitFor([&] { return events.Subscribes().size() == 1; })) << broker.Log();

    broker.Stop();
    ASSERT_TRUE(WaitFor([&] { return !events.Disconnects().empty(); }));
    // The broker ended the connection, not the client, so the code is not 0 as after Disconnect.
    EXPECT_EQ(events.Disconnects().front(), MOSQ_ERR_CONN_LOST);

    // The same port again, because the client reconnects to the address it was given.
    ASSERT_TRUE(broker.Start(PlainListener(port))) << broker.Log();
    // One acknowledgement from before the restart and one from after it. The library pauses
    // between its attempts to reconnect, so the bound is longer than the default.
    ASSERT_TRUE(WaitFor([&] { return events.Subscribes().size() == 2; }, std::chrono::seconds(30))) << broker.Log();
    // Published only after the renewed subscription is acknowledged; the restarted broker has
    // forgotten the old one and would have nobody to deliver to.
    ASSERT_TRUE(client.Publish(context, "after restart", "tarnweld/restart"));
    ASSERT_TRUE(WaitFor([&] { return !events.Messages().empty(); }));
    EXPECT_EQ(events.Messages().front().payload, "after restart");
    client.Disconnect(context);
}

}  // namespace
