#pragma once

#include <memory>
#include <string>

#include "tarnweld/base/Thread.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

class Publish;
class Subscribe;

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
// The constructor returns when the forwarding thread has its sockets open,
// or has already failed to open them (the thread then printed the error on
// standard error and ended; IsThreadAlive() is false). The destructor stops
// the forwarding with a "TERMINATE" on an inproc control channel named by the
// id and joins the thread, so a second proxy on the same endpoints can be
// created as soon as the first is gone.
//
// The id must be unique in the process: it names the control endpoint, and a
// second proxy with an id in use fails to start.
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
    void ThreadMain() override;

private:
    const std::string id_;
    const ChannelProxyEndSocket second_;
    const ChannelProxyEndSocket first_;
    // Both created on the forwarding thread before it signals its start, so
    // the start handshake publishes them to the constructing thread. After
    // that the forwarding thread reads only controlReceiver_ (inside the
    // proxy) and the destructor uses only controlSender_, once, before the
    // join; both are released after the join.
    std::shared_ptr<Publish> controlSender_;
    std::shared_ptr<Subscribe> controlReceiver_;
};

}  // namespace Channel
}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
