/*
 * Gives each ZeroMQ messaging pattern a small class over Base that picks the socket type, opens
 * the path and offers only the directions the pattern allows. Most calls go straight to
 * DefaultSend and DefaultReceive; Publish and Subscribe can carry a topic as the first frame.
 * Subscribe always connects.
 */
#include "tarnweld/ipc/Sockets.h"

#include <zmq.h>

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

Publish::Publish(const Path& path) : Publish(path, std::string()) {}

Publish::Publish(const Path& path, const std::string& topic) : Base(ZMQ_PUB), topic_(topic)
{
    Open(path);
}

bool Publish::Send(const std::string& data)
{
    // Subscribers filter on the first frame: the topic here, or the data itself when there is no
    // topic.
    if (!topic_.empty()) {
        SendMore(topic_);
    }
    return DefaultSend(data);
}

Subscribe::Subscribe(const Path& path) : Base(ZMQ_SUB), hasTopic_(false)
{
    Open(path.GetAddress(), false);
    // A filter of length 0 matches every message; without any filter nothing would arrive.
    SetOption(ZMQ_SUBSCRIBE, "", 0);
}

Subscribe::Subscribe(const Path& path, const std::string& topic) : Base(ZMQ_SUB), topic_(topic), hasTopic_(true)
{
    Open(path.GetAddress(), false);
    // Filters match by prefix, so "ab" also lets "abc" through; the envelope tells them apart.
    SetOption(ZMQ_SUBSCRIBE, topic_.data(), topic_.size());
}

std::string Subscribe::Receive()
{
    std::string envelope;
    return ReceiveWithEnvelope(envelope);
}

std::string Subscribe::ReceiveWithEnvelope(std::string& envelope)
{
    bool more = false;
    std::string frame = ReceiveFrame(more);
    if (!hasTopic_ || !more) {
        // A message without a topic frame is returned as it is; waiting for
        // a second frame would return the next message's topic instead.
        return frame;
    }
    // Left as the caller passed it when the message has no topic frame.
    envelope = frame;
    std::string data = ReceiveFrame(more);
    while (more) {
        ReceiveFrame(more);  // keep message boundaries: drop frames beyond the data frame
    }
    return data;
}

Push::Push(const Path& path) : Base(ZMQ_PUSH)
{
    Open(path);
}

bool Push::Send(const std::string& data)
{
    return DefaultSend(data);
}

Pull::Pull(const Path& path) : Base(ZMQ_PULL)
{
    Open(path);
}

std::string Pull::Receive()
{
    return DefaultReceive();
}

// Opens nothing; CreateServer binds and CreateClient connects.
Pair::Pair() : Base(ZMQ_PAIR) {}

std::unique_ptr<Pair> Pair::CreateServer(const Path& path)
{
    auto pair = std::make_unique<Pair>();
    pair->Open(path.GetAddress(), true);
    return pair;
}

std::unique_ptr<Pair> Pair::CreateClient(const Path& path)
{
    auto pair = std::make_unique<Pair>();
    pair->Open(path.GetAddress(), false);
    return pair;
}

bool Pair::Send(const std::string& data)
{
    return DefaultSend(data);
}
std::string Pair::Receive()
{
    return DefaultReceive();
}

Request::Request(const Path& path) : Base(ZMQ_REQ)
{
    Open(path);
}

bool Request::Send(const std::string& data)
{
    return DefaultSend(data);
}
std::string Request::Receive()
{
    return DefaultReceive();
}

// Takes one reply whatever it says, so a wrong one is used up as well. A request must have been
// sent first.
bool Request::WaitFor(const std::string& expected)
{
    return Receive() == expected;
}

Reply::Reply(const Path& path) : Base(ZMQ_REP)
{
    Open(path);
}

// A REP socket alternates: one reply to each request received.
bool Reply::Send(const std::string& data)
{
    return DefaultSend(data);
}
std::string Reply::Receive()
{
    return DefaultReceive();
}
bool Reply::SendOK()
{
    return Send("OK");
}
bool Reply::SendNOK()
{
    return Send("NOK");
}

Proxy::Proxy(const std::string& endpoint, bool bind, int type) : Base(type)
{
    Open(endpoint, bind);
}

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
