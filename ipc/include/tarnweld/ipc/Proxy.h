#pragma once

#include <memory>
#include <string>

#include "tarnweld/base/Thread.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

class Reactor;

namespace Channel {

// One end of a channel: a full endpoint text ("inproc://...", "ipc://@..."),
// whether the proxy binds it (otherwise it connects), and the ZeroMQ socket
// type (ZMQ_XPUB, ZMQ_ROUTER, ...).
struct ChannelProxyEndSocket {
    std::string address;
    bool bind = true;
    int type = 0;
};

// A thread that a channel runs on. Start() returns once the thread has
// signalled StartedNotify() or has ended; destruction cancels the thread.
class Base : public Thread {
public:
    explicit Base(const std::string& name);
    ~Base() override;

    void Start();
    void StartedNotify();
};

// Forwards every message between two sockets until it is destroyed.
//
// The constructor opens both ends (binding or connecting each as described)
// on the calling thread and hands them to the process's one channel reactor,
// which forwards for every proxy; there is no thread per proxy. It returns
// when forwarding is set up, or has failed to open an end: the failure is
// then printed on standard error as "Thread: <id>: zmq exception occured:
// <error>" and IsThreadAlive() is false. The destructor takes the ends off the
// reactor and releases their addresses before it returns, so a second proxy
// on the same endpoints can be created as soon as the first is gone.
//
// The id must be unique in the process: a second proxy with an id in use
// fails to start, with "Address already in use".
class Proxy : public Base {
public:
    Proxy(const ChannelProxyEndSocket& first, const ChannelProxyEndSocket& second, const std::string& id);
    ~Proxy() override;

    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    const std::string& GetId() const { return id_; }
    const ChannelProxyEndSocket& GetFirstEnd() const { return first_; }
    const ChannelProxyEndSocket& GetSecondEnd() const { return second_; }

protected:
    // Never started: the channel reactor does the forwarding.
    void ThreadMain() override;

private:
    class EndSocket;
    class Forwarder;

    const std::string id_;
    const ChannelProxyEndSocket second_;
    const ChannelProxyEndSocket first_;
    std::unique_ptr<EndSocket> firstSocket_;
    std::unique_ptr<EndSocket> secondSocket_;
    bool idReserved_ = false;
    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<Forwarder> forwarder_;
};

}  // namespace Channel
}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
