#include "tarnweld/ipc/Proxy.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <memory>
#include <string>
#include <vector>

#include "TestEndpoints.h"
#include "tarnweld/ipc/Sockets.h"

extern char** environ;

using namespace Tarnweld::Socket::ZMQ;
using Tarnweld::Socket::ZMQ::Channel::ChannelProxyEndSocket;
using TarnweldTest::UniqueInprocName;
using TarnweldTest::UniqueIpcName;

// Every test draws its own inproc names, abstract IPC names (with the pid in
// them) and proxy ids, so test programs running side by side never collide.

namespace {

// Longer than a thread name may be, like the hub's UUID ids, so that the
// thread constructor leaves the name of the test's own thread alone.
std::string UniqueProxyId(const std::string& label)
{
    return "proxy-test-id-" + UniqueInprocName(label);
}

struct Ends {
    std::string inproc;  // "inproc://..."
    std::string ipc;     // "ipc://@..."
};

Ends UniqueEnds(const std::string& label)
{
    return {"inproc://" + UniqueInprocName(label), "ipc://" + UniqueIpcName(label)};
}

// The channel layout: the in-process end first, the IPC end second, both bound.
std::unique_ptr<Channel::Proxy> MakeChannel(const Ends& ends, int inprocType, int ipcType, const std::string& id)
{
    return std::make_unique<Channel::Proxy>(ChannelProxyEndSocket{ends.inproc, true, inprocType},
                                            ChannelProxyEndSocket{ends.ipc, true, ipcType}, id);
}

// Sends until the receiver gets a frame: a connection or a subscription
// travels through the proxy asynchronously. Bounded by about two seconds.
std::string SendUntilReceived(ISender& sender, IReceiver& receiver, const std::string& data)
{
    receiver.SetTimeout(20);
    for (int attempt = 0; attempt < 100; ++attempt) {
        sender.Send(data);
        std::string received = receiver.Receive();
        if (!received.empty()) {
            return received;
        }
    }
    return std::string();
}

// Which party starts the traffic, and on which end it sits.
enum class Flow { PublishFromInproc, PublishFromIpc, RequestFromIpc, PushFromInproc, PushFromIpc };

struct ChannelKind {
    const char* name;
    int inprocType;
    int ipcType;
    Flow flow;
};

// The socket kinds of the hub's channels.
const ChannelKind kChannelKinds[] = {
    {"LogInput", ZMQ_XPUB, ZMQ_XSUB, Flow::PublishFromIpc},
    {"System", ZMQ_XSUB, ZMQ_XPUB, Flow::PublishFromInproc},
    {"RegistrationAndRequest", ZMQ_DEALER, ZMQ_ROUTER, Flow::RequestFromIpc},
    {"DeviceReport", ZMQ_PUSH, ZMQ_PULL, Flow::PushFromIpc},
    {"DeviceCommand", ZMQ_PULL, ZMQ_PUSH, Flow::PushFromInproc},
};

class ChannelKinds : public ::testing::TestWithParam<ChannelKind> {};

}  // namespace

TEST_P(ChannelKinds, CarryTrafficBetweenInprocAndIpcEnds)
{
    const ChannelKind& kind = GetParam();
    const Ends ends = UniqueEnds(kind.name);
    auto channel = MakeChannel(ends, kind.inprocType, kind.ipcType, UniqueProxyId(kind.name));
    ASSERT_TRUE(channel->IsThreadAlive());

    const std::string payload("frame\0with zero", 15);
    switch (kind.flow) {
    case Flow::PublishFromInproc: {
        // Subscriptions travel from the IPC end to the in-process end, data back.
        Subscribe first(PathFromString(ends.ipc, false));
        Subscribe second(PathFromString(ends.ipc, false));
        Publish publisher(PathFromString(ends.inproc, false));
        EXPECT_EQ(SendUntilReceived(publisher, first, payload), payload);
        EXPECT_EQ(SendUntilReceived(publisher, second, payload), payload);
        break;
    }
    case Flow::PublishFromIpc: {
        Subscribe subscriber(PathFromString(ends.inproc, false));
        Publish publisher(PathFromString(ends.ipc, false));
        EXPECT_EQ(SendUntilReceived(publisher, subscriber, payload), payload);
        break;
    }
    case Flow::RequestFromIpc: {
        // Two requesters share the channel; each gets the answer to its own request.
        Reply reply(PathFromString(ends.inproc, false));
        reply.SetTimeout(2000);
        Request first(PathFromString(ends.ipc, false));
        Request second(PathFromString(ends.ipc, false));
        first.SetTimeout(2000);
        second.SetTimeout(2000);
        ASSERT_TRUE(first.Send("from first"));
        ASSERT_TRUE(second.Send(payload));
        for (int i = 0; i < 2; ++i) {
            const std::string request = reply.Receive();
            ASSERT_FALSE(request.empty());
            ASSERT_TRUE(reply.Send("answer to " + request));
        }
        EXPECT_EQ(first.Receive(), "answer to from first");
        EXPECT_EQ(second.Receive(), "answer to " + payload);
        break;
    }
    case Flow::PushFromInproc: {
        Pull pull(PathFromString(ends.ipc, false));
        Push push(PathFromString(ends.inproc, false));
        pull.SetTimeout(2000);
        ASSERT_TRUE(push.Send(payload));
        EXPECT_EQ(pull.Receive(), payload);
        break;
    }
    case Flow::PushFromIpc: {
        Pull pull(PathFromString(ends.inproc, false));
        Push push(PathFromString(ends.ipc, false));
        pull.SetTimeout(2000);
        ASSERT_TRUE(push.Send(payload));
        EXPECT_EQ(pull.Receive(), payload);
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Proxy, ChannelKinds, ::testing::ValuesIn(kChannelKinds),
                         [](const ::testing::TestParamInfo<ChannelKind>& info) { return info.param.name; });

TEST(ChannelProxy, DestructionStopsTheThreadAndFreesEndpointsAndId)
{
    const Ends ends = UniqueEnds("reuse");
    const std::string id = UniqueProxyId("reuse");
    // Destroyed at once, before any traffic: the stop command must not be
    // lost on a control channel that has just been set up.
    for (int round = 0; round < 50; ++round) {
        auto channel = MakeChannel(ends, ZMQ_PUSH, ZMQ_PULL, id);
        ASSERT_TRUE(channel->IsThreadAlive()) << "round " << round;
    }
    auto channel = MakeChannel(ends, ZMQ_PUSH, ZMQ_PULL, id);
    ASSERT_TRUE(channel->IsThreadAlive());
    Pull pull(PathFromString(ends.inproc, false));
    Push push(PathFromString(ends.ipc, false));
    pull.SetTimeout(2000);
    push.Send("after reuse");
    EXPECT_EQ(pull.Receive(), "after reuse");

    // Destruction with peers still connected to both ends returns as well.
    channel.reset();
}

namespace {

struct StartFailure {
    const char* name;
    bool sameId;      // the second proxy reuses the first one's id
    bool sameIpcEnd;  // the second proxy reuses the first one's IPC end
};

const StartFailure kStartFailures[] = {
    {"IdInUse", true, false},
    {"IpcEndInUse", false, true},
};

class ProxyStartFailure : public ::testing::TestWithParam<StartFailure> {};

}  // namespace

TEST_P(ProxyStartFailure, EndsTheSecondThreadAndLeavesTheFirstWorking)
{
    const StartFailure& failure = GetParam();
    const Ends firstEnds = UniqueEnds("first");
    const std::string firstId = UniqueProxyId("first");
    auto first = MakeChannel(firstEnds, ZMQ_PULL, ZMQ_PUSH, firstId);
    ASSERT_TRUE(first->IsThreadAlive());

    Ends secondEnds = UniqueEnds("second");
    if (failure.sameIpcEnd) {
        secondEnds.ipc = firstEnds.ipc;
    }
    const std::string secondId = failure.sameId ? firstId : UniqueProxyId("second");

    ::testing::internal::CaptureStderr();
    {
        // The constructor returns although the thread failed; so does the destructor.
        auto second = MakeChannel(secondEnds, ZMQ_PULL, ZMQ_PUSH, secondId);
        EXPECT_FALSE(second->IsThreadAlive());
    }
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.rfind("Thread: " + secondId + ": zmq exception occured: ", 0), 0u) << errors;
    EXPECT_NE(errors.find("Address already in use"), std::string::npos) << errors;

    Pull pull(PathFromString(firstEnds.ipc, false));
    Push push(PathFromString(firstEnds.inproc, false));
    pull.SetTimeout(2000);
    push.Send("still forwarding");
    EXPECT_EQ(pull.Receive(), "still forwarding");
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyStartFailure, ::testing::ValuesIn(kStartFailures),
                         [](const ::testing::TestParamInfo<StartFailure>& info) { return info.param.name; });

TEST(ChannelProxy, IpcEndRefusesOversizedFrames)
{
    const Ends ends = UniqueEnds("maxsize");
    auto channel = MakeChannel(ends, ZMQ_PUSH, ZMQ_PULL, UniqueProxyId("maxsize"));
    Pull pull(PathFromString(ends.inproc, false));
    pull.SetTimeout(500);
    {
        Push tooBig(PathFromString(ends.ipc, false));
        tooBig.Send(std::string(kMaxMessageSize + 1, 'x'));
        EXPECT_EQ(pull.Receive(), "");
    }
    Push fits(PathFromString(ends.ipc, false));
    pull.SetTimeout(2000);
    fits.Send(std::string(kMaxMessageSize, 'y'));
    EXPECT_EQ(pull.Receive().size(), static_cast<std::size_t>(kMaxMessageSize));
}

namespace {

// Starts the peer program (a REQ that sends "hello" and waits for "OK"),
// optionally under another uid.
int SpawnPeer(const std::vector<std::string>& prefix, const std::string& endpoint, pid_t& pid)
{
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {IPC_TEST_PEER, endpoint, "hello", "1500"});
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
}

int WaitForPeer(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace

TEST(ChannelProxy, IpcEndAcceptsOnlyOwnUidAndRoot)
{
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to start a peer under another uid";
    }
    const Ends ends = UniqueEnds("uid-filter");
    auto channel = MakeChannel(ends, ZMQ_DEALER, ZMQ_ROUTER, UniqueProxyId("uid-filter"));
    Reply reply(PathFromString(ends.inproc, false));

    pid_t stranger = 0;
    ASSERT_EQ(SpawnPeer({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, ends.ipc, stranger), 0);
    reply.SetTimeout(2500);
    EXPECT_EQ(reply.Receive(), "");
    EXPECT_EQ(WaitForPeer(stranger), 1);

    pid_t own = 0;
    ASSERT_EQ(SpawnPeer({}, ends.ipc, own), 0);
    EXPECT_EQ(reply.Receive(), "hello");
    EXPECT_TRUE(reply.SendOK());
    EXPECT_EQ(WaitForPeer(own), 0);
}
