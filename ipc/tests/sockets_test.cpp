#include "tarnweld/ipc/Context.h"
#include "tarnweld/ipc/Sockets.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestEndpoints.h"
#include "tarnweld/base/Exception.h"

extern char** environ;

using namespace Tarnweld::Socket::ZMQ;
using TarnweldTest::UniqueInprocName;
using TarnweldTest::UniqueIpcName;

namespace {

// Sends until the receiver gets a frame (a subscription or connection takes a
// moment to arrive), bounded by about two seconds.
std::string SendUntilReceived(ISender& sender, IReceiver& receiver, const std::string& data)
{
    // 100 attempts of 20 ms give the two seconds. The 20 ms timeout stays set on the receiver
    // afterwards, so callers set their own before the next wait.
    receiver.SetTimeout(20);
    for (int attempt = 0; attempt < 100; ++attempt) {
        sender.Send(data);
        std::string received = receiver.Receive();
        // An empty string counts as a timeout here, so data must not be empty. Copies sent in
        // earlier attempts may still be queued when this returns.
        if (!received.empty()) {
            return received;
        }
    }
    return std::string();
}

}  // namespace

TEST(Path, AddressesAndBindFlags)
{
    // The ports include both ends of the 16-bit range, 0 and 65535. PathFromString is expected to
    // hand its text back unchanged, while the other paths put their scheme in front.
    struct Case {
        std::shared_ptr<const Path> path;
        std::string address;
        bool bind;
    } cases[] = {
        {std::make_shared<PathTcp>("127.0.0.1", 80, true), "tcp://127.0.0.1:80", true},
        {std::make_shared<PathTcp>("127.0.0.1", 0, false), "tcp://127.0.0.1:0", false},
        {std::make_shared<PathTcp>("*", 65535, true), "tcp://*:65535", true},
        {std::make_shared<PathIpc>("@/tarnweld/core/system", true), "ipc://@/tarnweld/core/system", true},
        {std::make_shared<PathInproc>("core/system", false), "inproc://core/system", false},
        {std::make_shared<PathFromString>("tcp://10.0.0.1:5", true), "tcp://10.0.0.1:5", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.path->GetAddress(), c.address);
        EXPECT_EQ(c.path->BindToAddress(), c.bind);
    }
}

// The same exchanges over every transport the system uses.
class Transport : public ::testing::TestWithParam<const char*> {
protected:
    // Gives the address to bind only. The connecting side takes GetLastEndpoint() of the bound
    // socket instead, because the tcp address has no real port until the bind is done.
    std::string BindEndpoint() const
    {
        const std::string kind = GetParam();
        if (kind == "inproc") {
            return "inproc://" + UniqueInprocName("transport");
        }
        if (kind == "ipc") {
            return "ipc://" + UniqueIpcName("transport");
        }
        // Port 0 lets the system choose a free port, so the test does not depend on a fixed one
        // being available.
        return "tcp://127.0.0.1:0";
    }
};

TEST_P(Transport, PushPullCarriesFramesByteForByte)
{
    Pull pull(PathFromString(BindEndpoint(), true));
    Push push(PathFromString(pull.GetLastEndpoint(), false));
    pull.SetTimeout(2000);
    // The explicit length counts NUL, 0x01, 0xff and the eight characters of " payload", 11 in
    // all. Without it the string would end at the leading NUL and be empty.
    const std::string binary("\0\x01\xff payload", 11);
    EXPECT_TRUE(push.Send(binary));
    EXPECT_EQ(pull.Receive(), binary);
}

TEST_P(Transport, RequestReplyAnswersOkAndNok)
{
    Reply reply(PathFromString(BindEndpoint(), true));
    Request request(PathFromString(reply.GetLastEndpoint(), false));
    reply.SetTimeout(2000);
    request.SetTimeout(2000);

    ASSERT_TRUE(request.Send("register me"));
    EXPECT_EQ(reply.Receive(), "register me");
    EXPECT_TRUE(reply.SendOK());
    // WaitFor takes the reply off the socket, which completes the exchange; a request socket may
    // send "again" only after that.
    EXPECT_TRUE(request.WaitFor("OK"));

    ASSERT_TRUE(request.Send("again"));
    EXPECT_EQ(reply.Receive(), "again");
    EXPECT_TRUE(reply.SendNOK());
    EXPECT_FALSE(request.WaitFor("OK"));  // "NOK" is not "OK"
}

TEST_P(Transport, PairTalksBothWays)
{
    // The server has to exist first, since the client's path is built from the endpoint it
    // reports.
    std::unique_ptr<Pair> server = Pair::CreateServer(PathFromString(BindEndpoint(), true));
    std::unique_ptr<Pair> client = Pair::CreateClient(PathFromString(server->GetLastEndpoint(), false));
    server->SetTimeout(2000);
    client->SetTimeout(2000);
    EXPECT_TRUE(client->Send("ping"));
    EXPECT_EQ(server->Receive(), "ping");
    EXPECT_TRUE(server->Send("pong"));
    EXPECT_EQ(client->Receive(), "pong");
}

// These names are matched in BindEndpoint(), where anything other than "inproc" and "ipc" ends up
// as tcp.
INSTANTIATE_TEST_SUITE_P(Sockets, Transport, ::testing::Values("inproc", "ipc", "tcp"));

TEST(Sockets, SubscribeWithoutTopicGetsEverythingWithTopicOnlyItsOwn)
{
    const std::string name = UniqueInprocName("pubsub");
    // The plain publisher sends its data without a topic frame, the other two put their topic in
    // front as an envelope.
    Publish plain(PathInproc(name + "/plain", true));
    Publish topicA(PathInproc(name + "/a", true), "a");
    Publish topicB(PathInproc(name + "/b", true), "b");

    Subscribe all(PathInproc(name + "/plain", false));
    EXPECT_FALSE(all.HasTopic());
    EXPECT_EQ(SendUntilReceived(plain, all, "one"), "one");

    // A subscriber to "a" connected to both topic publishers.
    Subscribe onlyA(PathInproc(name + "/a", false), "a");
    // The topic filter belongs to the socket and not to one connection, so it holds for this
    // second publisher too.
    onlyA.Connect("inproc://" + name + "/b");
    EXPECT_TRUE(onlyA.HasTopic());
    EXPECT_EQ(SendUntilReceived(topicA, onlyA, "data-a"), "data-a");
    // SendUntilReceived may have left several "data-a" frames queued. They must be gone before the
    // check for silence below, which uses the same 100 ms timeout.
    onlyA.SetTimeout(100);
    while (!onlyA.Receive().empty()) {  // drop the repeats
    }
    topicB.Send("data-b");
    EXPECT_EQ(onlyA.Receive(), "");

    topicA.Send("data-a2");
    // The preset text shows whether ReceiveWithEnvelope writes to its argument: here it must
    // become "a", and for the plain publisher further down it must stay as it is.
    std::string envelope = "unchanged";
    onlyA.SetTimeout(2000);
    EXPECT_EQ(onlyA.ReceiveWithEnvelope(envelope), "data-a2");
    EXPECT_EQ(envelope, "a");

    envelope = "unchanged";
    plain.Send("two");
    all.SetTimeout(2000);
    // Skips leftover copies of "one". Both "two" and the empty string of a timeout end the loop,
    // so it cannot spin forever.
    while (all.ReceiveWithEnvelope(envelope) == "one") {
    }
    EXPECT_EQ(envelope, "unchanged");
}

TEST(Sockets, TopicSubscriberReturnsSingleFrameMessagesWithoutLosingSync)
{
    const std::string name = UniqueInprocName("topic-sync");
    Publish plain(PathInproc(name, true));
    Publish withTopic(PathInproc(name + "/t", true), "ab");
    // ZeroMQ matches subscriptions by prefix, so "ab" lets through the topic frame "ab" as well as
    // a lone frame "abc". Receive has to tell the two forms apart and must not wait for a data
    // frame after "abc".
    Subscribe subscriber(PathInproc(name, false), "ab");
    subscriber.Connect("inproc://" + name + "/t");

    // A single-frame message that merely starts with the topic.
    EXPECT_EQ(SendUntilReceived(plain, subscriber, "abc"), "abc");
    subscriber.SetTimeout(100);
    while (!subscriber.Receive().empty()) {
    }
    subscriber.SetTimeout(2000);
    // This message has two frames, "ab" and "payload". Had the single-frame messages before it
    // upset the framing, a wrong part would come out here.
    withTopic.Send("payload");
    EXPECT_EQ(subscriber.Receive(), "payload");
}

TEST(Sockets, EmptySendTransmitsEmptyFrameAndReturnsFalse)
{
    const std::string name = "inproc://" + UniqueInprocName("empty");
    Pull pull(PathFromString(name, true));
    Push push(PathFromString(name, false));
    // False does not mean that nothing was sent: the frame still goes out, as the raw read below
    // shows.
    EXPECT_FALSE(push.Send(""));
    char byte = 0;
    // Reads through the library directly because Receive() returns "" for an empty frame and for a
    // timeout alike. zmq_recv gives 0 for the first and -1 for an error.
    EXPECT_EQ(zmq_recv(pull.GetZmqSocket(), &byte, 1, 0), 0);  // an empty frame arrived
}

TEST(Sockets, RequestWaitForTimesOutWhenNobodyAnswers)
{
    const std::string name = "inproc://" + UniqueInprocName("silent");
    // Bound but never read from, so the send succeeds and only the answer is missing.
    Reply silent(PathFromString(name, true));
    Request request(PathFromString(name, false));
    request.SetTimeout(100);
    ASSERT_TRUE(request.Send("hello"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(request.WaitFor("OK"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 10 ms of slack below the 100 ms timeout for timer rounding; the upper
    // one is wide enough for a busy machine yet still catches a wait that ignores the timeout.
    EXPECT_GE(elapsed, std::chrono::milliseconds(90));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(Sockets, LibraryErrorsAreWrappedPerDirection)
{
    const std::string name = "inproc://" + UniqueInprocName("efsm");
    Reply reply(PathFromString(name, true));
    Request request(PathFromString(name, false));
    // A request socket must send before it receives, and receive before it sends again.
    try {
        request.Receive();
        // FAIL() returns from the test instead of throwing, so it never lands in the catch block
        // below.
        FAIL() << "no exception";
    } catch (const Tarnweld::Exception& error) {
        EXPECT_EQ(std::string(error.what()), "[ EXCEPTION ] IReceiver: " + std::string(zmq_strerror(EFSM)));
    }
    // This valid send leaves the socket waiting for a reply, which is what makes the next send an
    // EFSM error. The message prefix then names ISender, where the early receive named IReceiver.
    ASSERT_TRUE(request.Send("one"));
    try {
        request.Send("two");
        FAIL() << "no exception";
    } catch (const Tarnweld::Exception& error) {
        EXPECT_EQ(std::string(error.what()), "[ EXCEPTION ] ISender: " + std::string(zmq_strerror(EFSM)));
    }
    // Errors while a socket is being set up come out as zmq::error_t, unlike the send and receive
    // errors above. The cases are an unknown scheme and an invalid socket type.
    EXPECT_THROW(Proxy("bogus://nowhere", true, ZMQ_PUB), zmq::error_t);
    EXPECT_THROW(Proxy("inproc://x", true, 12345), zmq::error_t);
}

TEST(Sockets, SecondPublisherOnSameIpcPathFails)
{
    const PathIpc path(UniqueIpcName("single-instance"), true);
    Publish first(path);
    EXPECT_EQ(first.GetBoundAddress(), path.GetAddress());
    try {
        // The first publisher is still in scope and holds the name, so this bind must fail rather
        // than take the address over.
        Publish second(path);
        FAIL() << "second bind succeeded";
    } catch (const zmq::error_t& error) {
        EXPECT_EQ(error.num(), EADDRINUSE);
    }
}

TEST(Sockets, OversizedFramesFromOtherProcessesAreRefused)
{
    for (const char* kind : {"ipc", "tcp"}) {
        SCOPED_TRACE(kind);
        const std::string endpoint =
            std::string(kind) == "ipc" ? "ipc://" + UniqueIpcName("maxsize") : std::string("tcp://127.0.0.1:0");
        Pull pull(PathFromString(endpoint, true));
        pull.SetTimeout(500);
        {
            // One byte above the limit must be dropped, and a frame of exactly the limit must pass
            // below. The inner scope closes this sender before the second one connects to the same
            // Pull, which has to keep working after the refusal.
            Push tooBig(PathFromString(pull.GetLastEndpoint(), false));
            tooBig.Send(std::string(kMaxMessageSize + 1, 'x'));
            EXPECT_EQ(pull.Receive(), "");
        }
        Push fits(PathFromString(pull.GetLastEndpoint(), false));
        pull.SetTimeout(2000);
        fits.Send(std::string(kMaxMessageSize, 'y'));
        EXPECT_EQ(pull.Receive().size(), static_cast<std::size_t>(kMaxMessageSize));
    }
}

namespace {

// Runs the peer program, optionally under another uid, and returns its exit status.
int RunPeer(const std::vector<std::string>& prefix, const std::string& endpoint, pid_t& pid)
{
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {IPC_TEST_PEER, endpoint, "hello", "1500"});
    // The pointers refer to the strings in args, so args must be complete before this loop and
    // stay unchanged until the spawn call.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // The value is 0 when the program was started and an error number otherwise. The exit status
    // of the peer comes from WaitPeer with the pid stored here.
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
}

int WaitPeer(pid_t pid)
{
    int status = 0;
    // A failed wait or a peer killed by a signal gives -1, which no real exit status, 0 to 255,
    // can equal.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace

TEST(Sockets, BoundIpcSocketAcceptsOnlyOwnUidAndRoot)
{
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to start a peer under another uid";
    }
    Reply reply(PathIpc(UniqueIpcName("uid-filter"), true));
    const std::string endpoint = reply.GetBoundAddress();

    pid_t stranger = 0;
    ASSERT_EQ(RunPeer({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, endpoint, stranger), 0);
    reply.SetTimeout(2500);
    EXPECT_EQ(reply.Receive(), "");  // nothing from uid 65534 within its whole lifetime
    // Also reaps the child. The refused peer exits with 1, the accepted one below with 0.
    EXPECT_EQ(WaitPeer(stranger), 1);

    pid_t own = 0;
    // With an empty prefix the peer runs under the uid of the test itself. Its success on the same
    // socket shows that the earlier silence came from the uid and not from a broken endpoint.
    ASSERT_EQ(RunPeer({}, endpoint, own), 0);
    EXPECT_EQ(reply.Receive(), "hello");
    EXPECT_TRUE(reply.SendOK());
    EXPECT_EQ(WaitPeer(own), 0);
}

TEST(Context, TerminateDestroysContextAndThrows)
{
    // The "threadsafe" style runs the child by starting the test program afresh, since a plain
    // fork does not carry over threads that are already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Terminating happens in the child so that the context shared by the other tests survives.
    // Exit code 0 means all checks held, 1 a wrong state or message, and 2 that no exception came.
    EXPECT_EXIT(
        {
            void* before = static_cast<void*>(Context::getInstance());
            try {
                Context::getInstance().terminate();
            } catch (const Tarnweld::Exception& error) {
                const bool ok = before != nullptr && static_cast<void*>(Context::getInstance()) == nullptr &&
                                std::string(error.what()) == "[ EXCEPTION ] Context: zmq context was terminated.";
                // _Exit skips static destructors, so nothing else runs in the child after the
                // context is gone.
                std::_Exit(ok ? 0 : 1);
            }
            std::_Exit(2);
        },
        ::testing::ExitedWithCode(0), "");
}

// A socket that binds an address, unbinds it and hands it to the next one at
// once, as the hub does when a device is unregistered and registered again:
// an abstract name, and a socket file (the hub's channels), whose file is
// gone when Unbind returns.
TEST(Sockets, UnbindFreesTheAddressBeforeItReturns)
{
    char directory[] = "/tmp/tarnweld-unbind-test-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string file = std::string(directory) + "/core.devices.d.report";
    for (const std::string& path : {TarnweldTest::UniqueIpcName("unbind"), file}) {
        SCOPED_TRACE(path);
        const bool isFile = path[0] == '/';
        const std::string ipc = "ipc://" + path;
        const std::string inproc = "inproc://" + TarnweldTest::UniqueInprocName("unbind");
        for (int round = 0; round < 200; ++round) {
            Pull pull(PathIpc(path, true));
            pull.Bind(inproc);
            ASSERT_TRUE(pull.Unbind(ipc)) << "round " << round;
            ASSERT_TRUE(pull.Unbind(inproc)) << "round " << round;
            if (isFile) {
                ASSERT_NE(::access(file.c_str(), F_OK), 0) << "round " << round;
            }
        }
        Pull first(PathIpc(path, true));
        EXPECT_FALSE(first.Unbind("ipc://@/tarnweld-test/never-bound"));
        EXPECT_FALSE(first.Unbind("ipc://" + std::string(directory) + "/never-bound"));
        // Reports sent to the freshly bound socket arrive.
        ASSERT_TRUE(first.Unbind(ipc));
        Pull second(PathIpc(path, true));
        Push push(PathIpc(path, false));
        push.Send("after");
        second.SetTimeout(2000);
        EXPECT_EQ(second.Receive(), "after");
    }
    ::unlink(file.c_str());
    ::rmdir(directory);
}
