#include "tarnweld/ipc/Proxy.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>

#include <zmq.h>

#include "tarnweld/base/Exception.h"
#include "tarnweld/ipc/Path.h"
#include "tarnweld/ipc/Sockets.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {
namespace Channel {

namespace {

constexpr const char* kTerminateCommand = "TERMINATE";

// Upper bound for the I/O thread to close a listener after an unbind; it
// normally takes microseconds.
constexpr int kListenerCloseTimeoutMs = 1000;

bool IsInproc(const std::string& address)
{
    return address.rfind("inproc://", 0) == 0;
}

// One end of the channel, able to give its bound address back before the
// thread ends.
//
// Closing a ZeroMQ socket releases its addresses later, on the library's own
// threads. A channel closed and at once created again under the same name
// (a device unregistered and registered again) would then fail to bind.
// Release() therefore unbinds explicitly: an inproc name is dropped at once;
// an IPC or TCP listener is closed by the I/O thread, whose "closed" event
// the end waits for on a socket monitor.
//
// The library sends monitor events blocking, from its I/O thread: an event
// with nobody connected to the monitor would stall that thread, and with it
// every socket of the process. The monitor is therefore always switched off
// before its reading socket is closed, on every path.
class EndSocket {
public:
    explicit EndSocket(const ChannelProxyEndSocket& end) : socket_(end.address, end.bind, end.type), bind_(end.bind)
    {
        if (!bind_ || IsInproc(end.address)) {
            return;
        }
        static std::atomic<std::uint64_t> monitorCounter{0};
        const std::string monitorAddress = "inproc://tarnweld-channel-monitor-" + std::to_string(++monitorCounter);
        if (zmq_socket_monitor(socket_.GetZmqSocket(), monitorAddress.c_str(), ZMQ_EVENT_CLOSED) != 0) {
            throw zmq::error_t();
        }
        try {
            monitor_ = std::make_unique<ZMQ::Proxy>(monitorAddress, false, ZMQ_PAIR);
            monitor_->SetTimeout(kListenerCloseTimeoutMs);
        } catch (...) {
            StopMonitor();
            throw;
        }
    }

    ~EndSocket() { StopMonitor(); }

    EndSocket(const EndSocket&) = delete;
    EndSocket& operator=(const EndSocket&) = delete;

    void* GetZmqSocket() const { return socket_.GetZmqSocket(); }

    // Returns when the bound address can be bound again (or the wait for the
    // listener timed out, which is reported).
    void Release(const std::string& proxyId)
    {
        if (!bind_) {
            return;
        }
        const std::string endpoint = socket_.GetLastEndpoint();
        if (zmq_unbind(socket_.GetZmqSocket(), endpoint.c_str()) != 0) {
            return;
        }
        if (monitor_ && !WaitForClosedEvent()) {
            std::cerr << ("ChannelProxy: " + proxyId + ": " + endpoint + " not released in time\n") << std::flush;
        }
    }

private:
    void StopMonitor()
    {
        (void)zmq_socket_monitor(socket_.GetZmqSocket(), nullptr, 0);
        monitor_.reset();
    }

    // A monitor event is two frames: 16-bit event number and 32-bit value
    // (host order), then the endpoint.
    bool WaitForClosedEvent()
    {
        for (;;) {
            zmq_msg_t frame;
            zmq_msg_init(&frame);
            if (zmq_msg_recv(&frame, monitor_->GetZmqSocket(), 0) < 0) {
                zmq_msg_close(&frame);
                return false;
            }
            std::uint16_t event = 0;
            const bool first = zmq_msg_size(&frame) >= sizeof(event);
            if (first) {
                std::memcpy(&event, zmq_msg_data(&frame), sizeof(event));
            }
            const bool more = zmq_msg_more(&frame) != 0;
            zmq_msg_close(&frame);
            if (more) {
                zmq_msg_init(&frame);
                const int received = zmq_msg_recv(&frame, monitor_->GetZmqSocket(), 0);
                zmq_msg_close(&frame);
                if (received < 0) {
                    return false;
                }
            }
            if (first && event == ZMQ_EVENT_CLOSED) {
                return true;
            }
        }
    }

    ZMQ::Proxy socket_;
    const bool bind_;
    std::unique_ptr<ZMQ::Proxy> monitor_;  // bound non-inproc ends only
};

}  // namespace

Base::Base(const std::string& name) : Thread(name) {}

Base::~Base()
{
    CancelThread();
}

void Base::Start()
{
    StartThread();
    WaitForThreadStart();
}

void Base::StartedNotify()
{
    SignalThreadStarted();
}

Proxy::Proxy(const ChannelProxyEndSocket& first, const ChannelProxyEndSocket& second, const std::string& id)
    : Base(id), id_(id), second_(second), first_(first)
{
    Start();
}

Proxy::~Proxy()
{
    if (controlSender_) {
        // Fails only when the context is already gone, and then the proxy has
        // returned with an error anyway; the join below still holds.
        try {
            controlSender_->Send(kTerminateCommand);
        } catch (const std::exception& error) {
            std::cerr << ("ChannelProxy: " + id_ + ": unable to send terminate: " + error.what() + "\n")
                      << std::flush;
        }
    }
    JoinThread();
    if (controlSender_) {
        // Frees the id for a later proxy at once; closing alone would free it
        // only when the library gets round to it.
        (void)zmq_unbind(controlSender_->GetZmqSocket(), ("inproc://" + id_).c_str());
    }
    controlSender_.reset();
    controlReceiver_.reset();
}

void Proxy::ThreadMain()
{
    // Failures to open a socket leave as the messaging library's own error
    // (the thread starter reports it); the sockets opened so far close here.
    EndSocket firstSocket(first_);
    EndSocket secondSocket(second_);

    // The subscriber connects after the publisher has bound, on the same
    // thread: by the time the destructor publishes, the subscription is
    // already waiting in the inproc pipe and is taken in before the send,
    // so the command cannot be dropped as unsubscribed.
    controlSender_ = std::make_shared<Publish>(PathInproc(id_, true));
    controlReceiver_ = std::make_shared<Subscribe>(PathInproc(id_, false));

    StartedNotify();

    int result = 0;
    int error = 0;
    try {
        result = zmq_proxy_steerable(secondSocket.GetZmqSocket(), firstSocket.GetZmqSocket(), nullptr,
                                     controlReceiver_->GetZmqSocket());
        error = zmq_errno();
    } catch (const std::exception& caught) {
        throw Exception("ChannelProxy", id_ + " exception occured: " + caught.what());
    } catch (...) {
        throw Exception("ChannelProxy", id_ + " unknown exception occured.");
    }
    if (result != 0) {
        throw Exception("ChannelProxy", id_ + " zmq exception occured: " + zmq_strerror(error));
    }
    firstSocket.Release(id_);
    secondSocket.Release(id_);
}

}  // namespace Channel
}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
