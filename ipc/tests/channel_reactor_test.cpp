// The one reactor that forwards every channel proxy.

#include <dirent.h>
#include <gtest/gtest.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestEndpoints.h"
#include "tarnweld/ipc/Proxy.h"
#include "tarnweld/ipc/Sockets.h"

using namespace Tarnweld::Socket::ZMQ;
using Tarnweld::Socket::ZMQ::Channel::ChannelProxyEndSocket;
using namespace std::chrono_literals;
using TarnweldTest::ThreadCount;
using TarnweldTest::WaitUntil;

namespace {

// Builds a proxy whose PULL end takes messages on the ipc address and whose PUSH end hands them
// out on the inproc one, so tests push to ipc and pull from inproc. Each call makes fresh names
// and a fresh id, as an id may name one live proxy at a time.
std::unique_ptr<Channel::Proxy> MakePipe(const std::string& label, std::string& ipc, std::string& inproc)
{
    ipc = "ipc://" + TarnweldTest::UniqueIpcName(label);
    inproc = "inproc://" + TarnweldTest::UniqueInprocName(label);
    return std::make_unique<Channel::Proxy>(ChannelProxyEndSocket{inproc, true, ZMQ_PUSH},
                                            ChannelProxyEndSocket{ipc, true, ZMQ_PULL},
                                            "engine-test-proxy-" + TarnweldTest::UniqueInprocName(label));
}

void SendFrames(void* socket, const std::vector<std::string>& frames)
{
    for (std::size_t index = 0; index < frames.size(); ++index) {
        // Each frame but the last carries the more flag: three frames go with SNDMORE, SNDMORE, 0.
        const int flags = index + 1 < frames.size() ? ZMQ_SNDMORE : 0;
        ASSERT_EQ(zmq_send(socket, frames[index].data(), frames[index].size(), flags),
                  static_cast<int>(frames[index].size()));
    }
}

// One whole message, or nothing within the time-out.
std::vector<std::string> ReceiveFrames(void* socket, int timeoutMs)
{
    // The time-out can only strike at the first frame, since ZeroMQ delivers the frames of a
    // message together. An empty result therefore means that no message came.
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeoutMs, sizeof(timeoutMs));
    std::vector<std::string> frames;
    for (;;) {
        zmq_msg_t frame;
        zmq_msg_init(&frame);
        if (zmq_msg_recv(&frame, socket, 0) < 0) {
            zmq_msg_close(&frame);
            return frames;
        }
        // Copied by size, so zero bytes inside a frame survive.
        frames.emplace_back(static_cast<const char*>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
        const bool more = zmq_msg_more(&frame) != 0;
        zmq_msg_close(&frame);
        if (!more) {
            return frames;
        }
    }
}

}  // namespace

// Threads belong to the reactor, not to the channels it forwards.
TEST(ChannelReactor, ThreadCountDoesNotGrowWithProxies)
{
    std::string ipc, inproc;
    {
        // The proxy goes at the end of the block while the reactor's and the library's threads
        // stay, so they are part of the count taken next.
        auto warm = MakePipe("warm", ipc, inproc);  // the reactor starts on first use
    }
    const std::size_t before = ThreadCount();
    std::vector<std::unique_ptr<Channel::Proxy>> proxies;
    for (int index = 0; index < 200; ++index) {  // three sockets each, within the context's default limit
        // Each call overwrites both names, so after the loop they belong to the last proxy.
        proxies.push_back(MakePipe("many", ipc, inproc));
        // The constructor reports a failed opening through this state instead of throwing.
        ASSERT_TRUE(proxies.back()->IsThreadAlive());
    }
    EXPECT_EQ(ThreadCount(), before);
    // The last one still forwards.
    Push sender(PathFromString(ipc, false));
    Pull receiver(PathFromString(inproc, false));
    SendFrames(sender.GetZmqSocket(), {"last"});
    EXPECT_EQ(ReceiveFrames(receiver.GetZmqSocket(), 2000), std::vector<std::string>{"last"});
}

// Multipart messages arrive whole and in order; a channel whose target takes
// nothing holds its messages back without holding up the other channels.
TEST(ChannelReactor, ProxiesKeepMessagesWholeAndBlockOnlyThemselves)
{
    std::string blockedIpc, blockedInproc, freeIpc, freeInproc;
    auto blocked = MakePipe("blocked", blockedIpc, blockedInproc);
    auto open = MakePipe("open", freeIpc, freeInproc);
    ASSERT_TRUE(blocked->IsThreadAlive());
    ASSERT_TRUE(open->IsThreadAlive());

    // Nobody pulls from the blocked channel yet.
    Push blockedSender(PathFromString(blockedIpc, false));
    // Ten messages stay well below ZeroMQ's default limit of 1000 queued per socket, so these
    // sends don't block.
    for (int index = 0; index < 10; ++index) {
        SendFrames(blockedSender.GetZmqSocket(), {"held", std::to_string(index)});
    }

    constexpr int kMessages = 500;
    Push sender(PathFromString(freeIpc, false));
    Pull receiver(PathFromString(freeInproc, false));
    for (int index = 0; index < kMessages; ++index) {
        // The length is given because the text starts with a zero byte, at which a plain C string
        // would end. The index as last frame exposes loss and reordering.
        SendFrames(sender.GetZmqSocket(), {"head", std::string("\0body", 5), std::to_string(index)});
    }
    for (int index = 0; index < kMessages; ++index) {
        const std::vector<std::string> frames = ReceiveFrames(receiver.GetZmqSocket(), 2000);
        ASSERT_EQ(frames, (std::vector<std::string>{"head", std::string("\0body", 5), std::to_string(index)}));
    }

    // This first puller makes the PUSH end writable, and its signal lets the held messages
    // through, beginning with index 0.
    Pull late(PathFromString(blockedInproc, false));
    for (int index = 0; index < 10; ++index) {
        ASSERT_EQ(ReceiveFrames(late.GetZmqSocket(), 2000), (std::vector<std::string>{"held", std::to_string(index)}));
    }
}
