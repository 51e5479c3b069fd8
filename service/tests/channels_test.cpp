#include "IPC.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarnweld/base/Exception.h"
#include "tarnweld/ipc/Path.h"
#include "tarnweld/ipc/Sockets.h"

// Channel names end up as socket files in the runtime directory (this test
// program's private one, see PrivateNetwork.h), which the other tests of
// this program share. Every channel created here therefore gets a name of
// its own: the global channels carry a suffix with the pid and a counter,
// the per-party channels a unique party id. The name layout and the socket
// kinds are still those of the hub.

using namespace Tarnweld;
using namespace Tarnweld::Socket::ZMQ;
namespace Channels = Tarnweld::Core::Channels;

namespace {

// The pid separates test processes running side by side and the counter separates calls within
// one. In process 4711 a first call with "dev" gives "dev-4711-1". The counter is atomic because
// the concurrent test calls this from several writers at once.
std::string UniqueToken(const std::string& label)
{
    static std::atomic<int> counter{0};
    return label + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

Channels::SChannelDefinition Unique(Channels::SChannelDefinition definition)
{
    // Only the name of the by-value copy changes: "core/system" becomes, for example,
    // "core/system-test-4711-1".
    definition.name += "-" + UniqueToken("test");
    return definition;
}

// The endpoints a party uses, spelled out here rather than taken from the
// helpers under test.
std::string HubEnd(const std::string& name)
{
    // An inproc address resolves only within one ZeroMQ context, so this end can be reached from
    // this process alone.
    return "inproc://" + name;
}

// The socket file: the name's '/' become '.', in the runtime directory.
std::string PeerEnd(std::string name)
{
    for (auto& c : name) {
        c = c == '/' ? '.' : c;
    }
    const char* directory = std::getenv("TARNWELD_RUNTIME_DIR");
    return "ipc://" + std::string(directory != nullptr ? directory : "") + "/" + name;
}

// Sends until the receiver gets a frame: connections and subscriptions pass
// the proxy asynchronously. Bounded by about two seconds.
std::string SendUntilReceived(ISender& sender, IReceiver& receiver, const std::string& data)
{
    // Each attempt waits up to 20 ms, and 100 attempts make up the two-second bound.
    receiver.SetTimeout(20);
    for (int attempt = 0; attempt < 100; ++attempt) {
        sender.Send(data);
        std::string received = receiver.Receive();
        // An empty string counts as nothing received, so the data sent must not be empty.
        if (!received.empty()) {
            return received;
        }
    }
    // An empty result differs from every payload, so the caller's comparison fails.
    return std::string();
}

// Says which side sends and by which pattern; this decides the socket pair and the side whose
// received text is the result.
enum class Traffic { HubPublishes, PeerPublishes, PeerRequests, PeerPushes, HubPushes };

// Moves one message the way the hub uses the channel and reports what arrived
// (for requests: the reply that came back).
std::string Exercise(const std::string& name, Traffic traffic)
{
    // The payload carries the channel's name, so a message that strayed in from another channel
    // would not compare equal.
    const std::string data = "payload of " + name;
    switch (traffic) {
    case Traffic::HubPublishes: {
        Subscribe peer(PathFromString(PeerEnd(name), false));
        Publish hub(PathFromString(HubEnd(name), false));
        return SendUntilReceived(hub, peer, data);
    }
    case Traffic::PeerPublishes: {
        Subscribe hub(PathFromString(HubEnd(name), false));
        Publish peer(PathFromString(PeerEnd(name), false));
        return SendUntilReceived(peer, hub, data);
    }
    case Traffic::PeerRequests: {
        Reply hub(PathFromString(HubEnd(name), false));
        Request peer(PathFromString(PeerEnd(name), false));
        // Unlike publishing, a request waits in the socket until the connection stands, so one
        // send is enough. The timeouts keep a broken channel from hanging the test.
        hub.SetTimeout(2000);
        peer.SetTimeout(2000);
        peer.Send(data);
        // A reply socket may answer only after it has received a request, so this path must return
        // before SendOK. The separate text tells a lost request from a lost reply.
        if (hub.Receive() != data) {
            return "request lost";
        }
        hub.SendOK();
        return peer.Receive();
    }
    case Traffic::PeerPushes: {
        Pull hub(PathFromString(HubEnd(name), false));
        Push peer(PathFromString(PeerEnd(name), false));
        // Pushed messages are queued rather than dropped while the connection forms, so a single
        // send and one bounded receive suffice.
        hub.SetTimeout(2000);
        peer.Send(data);
        return hub.Receive();
    }
    case Traffic::HubPushes: {
        Pull peer(PathFromString(PeerEnd(name), false));
        Push hub(PathFromString(HubEnd(name), false));
        peer.SetTimeout(2000);
        hub.Send(data);
        return peer.Receive();
    }
    }
    return std::string();
}

// Records the lines the hub would log.
class RecordingIPC : public Core::IPC {
public:
    // Returns a copy made under the lock, so the caller can compare it while further lines are
    // being recorded.
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        return lines_;
    }

protected:
    // Stores the message instead of passing it on to the base class, so a test can check wording
    // and order.
    void LogChannelAction(const std::string& message) override
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        lines_.push_back(message);
    }

private:
    std::mutex linesMutex_;  // guards lines_
    std::vector<std::string> lines_;
};

bool IsUuidText(const std::string& text)
{
    // regex_match must cover the whole text, so extra characters or upper-case digits fail. The
    // pattern is static and thus compiled once.
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return std::regex_match(text, uuid);
}

}  // namespace

// Runs one table of cases through the same steps: check the name, create the channel, see that its
// proxy runs, then move a message in the direction the case names. No channel is closed in
// between, so the later ones work beside all earlier ones.
TEST(Channels, EveryKindOfTheHubCarriesItsTraffic)
{
    struct Case {
        Channels::SChannelDefinition definition;
        const char* expectedPrefix;  // the name before any unique part
        Traffic traffic;
    };
    const std::string application = UniqueToken("app");
    const std::string interface = UniqueToken("if");
    const std::string device = UniqueToken("dev");
    const std::string ok = "OK";
    const Case cases[] = {
        {Unique(Channels::LogInput()), "core/log/input-", Traffic::PeerPublishes},
        {Unique(Channels::System()), "core/system-", Traffic::HubPublishes},
        {Unique(Channels::ApplicationsRegister()), "core/applications/register-", Traffic::PeerRequests},
        {Unique(Channels::ApplicationsUnregister()), "core/applications/unregister-", Traffic::PeerRequests},
        {Unique(Channels::InterfacesRegister()), "core/interfaces/register-", Traffic::PeerRequests},
        {Unique(Channels::InterfacesUnregister()), "core/interfaces/unregister-", Traffic::PeerRequests},
        {Channels::ApplicationRequest(application), "core/applications/app-", Traffic::PeerRequests},
        {Channels::InterfaceRegister(interface), "core/interfaces/if-", Traffic::PeerRequests},
        {Channels::InterfaceUnregister(interface), "core/interfaces/if-", Traffic::PeerRequests},
        {Channels::DeviceReport(device), "core/devices/dev-", Traffic::PeerPushes},
        {Channels::DeviceCommand(device), "core/devices/dev-", Traffic::HubPushes},
    };
    // The prefixes in the table stop before the unique part, so the last segment of the per-party
    // names is checked here. It is all that tells a device's report channel from its command
    // channel.
    EXPECT_EQ(Channels::ApplicationRequest(application).name, "core/applications/" + application + "/request");
    EXPECT_EQ(Channels::InterfaceRegister(interface).name, "core/interfaces/" + interface + "/register");
    EXPECT_EQ(Channels::InterfaceUnregister(interface).name, "core/interfaces/" + interface + "/unregister");
    EXPECT_EQ(Channels::DeviceReport(device).name, "core/devices/" + device + "/report");
    EXPECT_EQ(Channels::DeviceCommand(device).name, "core/devices/" + device + "/command");

    Core::IPC ipc;
    for (const Case& channel : cases) {
        SCOPED_TRACE(channel.definition.name);
        // rfind with position 0 can match only at the start, so a result of 0 means the name
        // begins with the prefix.
        EXPECT_EQ(channel.definition.name.rfind(channel.expectedPrefix, 0), 0u);
        const Core::SChannelEntry entry = ipc.CreateChannel(channel.definition);
        EXPECT_EQ(entry.name, channel.definition.name);
        // Without a running proxy nothing links the two ends, so the test stops here rather than
        // trying to send.
        ASSERT_TRUE(entry.channel.GetProxy()->IsThreadAlive());
        const std::string data = "payload of " + channel.definition.name;
        // A request yields the hub's "OK" as its result, every other kind the payload itself.
        EXPECT_EQ(Exercise(channel.definition.name, channel.traffic),
                  channel.traffic == Traffic::PeerRequests ? ok : data);
    }
}

// Compares the listing with text built by walking the table, so both the ids and their order must
// agree. The ids are random-looking UUIDs, so the order of creation is not expected to show.
TEST(Channels, ListingIsTheIdsInTableOrder)
{
    Core::IPC ipc;
    // An empty table still yields the "channels" key, with an empty array.
    EXPECT_EQ(ipc.ChannelsAsJson().Serialize(), R"({"channels":[]})");

    std::set<std::string> created;
    for (int i = 0; i < 3; ++i) {
        const Core::SChannelEntry entry = ipc.CreateChannel(Unique(Channels::System()));
        EXPECT_TRUE(IsUuidText(entry.channel.GetId())) << entry.channel.GetId();
        created.insert(entry.channel.GetId());
    }
    // A set drops duplicates, so a size of 3 proves that the three ids differ.
    ASSERT_EQ(created.size(), 3u);

    std::string expected = R"({"channels":[)";
    const char* separator = "";
    std::set<std::string> listed;
    for (const auto& [id, entry] : ipc.GetChannelTable()) {
        EXPECT_EQ(entry.channel.GetId(), id);
        // The parentheses make the right side a std::string first; without them two character
        // pointers would be added, which does not compile. The separator is empty for the first id
        // only, so ids a and b give "a","b".
        expected += separator + ("\"" + id + "\"");
        separator = ",";
        listed.insert(id);
    }
    expected += "]}";
    EXPECT_EQ(listed, created);
    EXPECT_EQ(ipc.ChannelsAsJson().Serialize(), expected);
}

// Creates, closes and recreates a channel under one name, then closes it once too often. The
// recorded lines show which calls took effect.
TEST(Channels, CloseStopsTheChannelFreesItsNameAndRefusesUnknownNames)
{
    RecordingIPC ipc;
    const Channels::SChannelDefinition report = Channels::DeviceReport(UniqueToken("dev"));
    const std::string firstId = ipc.CreateChannel(report).channel.GetId();
    ipc.CloseChannel(report.name);
    EXPECT_TRUE(ipc.GetChannelTable().empty());

    // A device registered again right after its unregistration gets working channels.
    const std::string secondId = ipc.CreateChannel(report).channel.GetId();
    // Traffic through the second channel shows that the first close released both addresses, not
    // just the table entry.
    EXPECT_EQ(Exercise(report.name, Traffic::PeerPushes), "payload of " + report.name);
    ipc.CloseChannel(report.name);

    try {
        ipc.CloseChannel(report.name);
        FAIL() << "closing twice succeeded";
    } catch (const Exception& error) {
        EXPECT_STREQ(error.what(), ("[ EXCEPTION ] IPC: channel '" + report.name + "' not found!").c_str());
    }

    // Three closes were called but only two are listed: the refused one must leave no line.
    const std::vector<std::string> expectedLines = {
        "Creating channel: " + firstId + " [ " + report.name + " ]",
        "Closing channel: " + report.name,
        "Creating channel: " + secondId + " [ " + report.name + " ]",
        "Closing channel: " + report.name,
    };
    EXPECT_EQ(ipc.Lines(), expectedLines);
}

// Creating a channel under a name in use does not throw: the caller gets an entry whose proxy
// thread has ended, while the first channel goes on working.
TEST(Channels, NameInUseGetsAnEntryWhoseProxyHasEnded)
{
    Core::IPC ipc;
    const Channels::SChannelDefinition system = Unique(Channels::System());
    const Core::SChannelEntry first = ipc.CreateChannel(system);

    ::testing::internal::CaptureStderr();
    // The captured text is read as soon as this call returns, so the test relies on the failing
    // proxy having written its message by then.
    const Core::SChannelEntry second = ipc.CreateChannel(system);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Thread: " + second.channel.GetId() + ": zmq exception occured: "), std::string::npos)
        << errors;
    EXPECT_FALSE(second.channel.GetProxy()->IsThreadAlive());
    EXPECT_EQ(ipc.GetChannelTable().size(), 2u);
    EXPECT_EQ(Exercise(system.name, Traffic::HubPublishes), "payload of " + system.name);

    // Each close removes one entry of that name, so the table goes from 2 to 0 in two calls. Had
    // the first removed both, the second would throw for an unknown name.
    ipc.CloseChannel(system.name);
    ipc.CloseChannel(system.name);
    EXPECT_TRUE(ipc.GetChannelTable().empty());
}

// Four writers create and close channels while a reader keeps listing them, then the final table
// is checked once all threads have ended.
TEST(Channels, ConcurrentCreateListAndCloseKeepTheTableConsistent)
{
    constexpr int kThreads = 4;
    constexpr int kChannelsPerThread = 15;
    Core::IPC ipc;
    std::mutex idsMutex;  // guards ids
    std::vector<std::string> ids;
    std::atomic<bool> writersDone{false};

    std::thread reader([&] {
        while (!writersDone) {
            Serializer::Json listing = ipc.ChannelsAsJson();
            // In a thread a failed ASSERT leaves only this lambda: it ends the reader, and the
            // writers carry on.
            ASSERT_TRUE(listing.GetDocument()["channels"].IsArray());
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&] {
            std::vector<std::string> names;
            for (int i = 0; i < kChannelsPerThread; ++i) {
                const Channels::SChannelDefinition definition = Channels::ApplicationRequest(UniqueToken("app"));
                const std::string id = ipc.CreateChannel(definition).channel.GetId();
                names.push_back(definition.name);
                // Taken after CreateChannel has returned, so this mutex does not serialise the
                // very calls that are meant to overlap.
                std::lock_guard<std::mutex> lock(idsMutex);
                ids.push_back(id);
            }
            // Close every other one, so that some remain.
            for (std::size_t i = 0; i < names.size(); i += 2) {
                // Of 15 names, indices 0, 2, up to 14 are closed; that is 8, and 7 remain per
                // writer.
                ipc.CloseChannel(names[i]);
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    // Set after the writers are joined, so listing spans their whole run, and before the reader is
    // joined, which would otherwise loop forever.
    writersDone = true;
    reader.join();

    // Compares the distinct ids with all 60 collected, including those of channels already closed.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    const Core::IPC::TChannelTable table = ipc.GetChannelTable();
    // Integer division gives 15 / 2 = 7 survivors per writer, so 4 * 7 = 28 entries are expected.
    EXPECT_EQ(table.size(), static_cast<std::size_t>(kThreads * (kChannelsPerThread / 2)));
    for (const auto& [id, entry] : table) {
        EXPECT_TRUE(entry.channel.GetProxy()->IsThreadAlive()) << entry.name;
    }
}
