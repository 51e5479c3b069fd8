#include "tarnweld/ipc/Proxy.h"

#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>

#include <zmq.h>

#include "tarnweld/base/Exception.h"
#include "tarnweld/ipc/Reactor.h"
#include "tarnweld/ipc/Sockets.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {
namespace Channel {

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

// One end of the channel, able to give its bound address back before the
// proxy is gone.
//
// Closing a ZeroMQ socket releases its addresses later, on the library's own
// threads. A channel closed and at once created again under the same name
// (a device unregistered and registered again) would then fail to bind.
// Release() therefore unbinds explicitly and waits until the address is free
// (Base::Unbind).
class Proxy::EndSocket {
public:
    explicit EndSocket(const ChannelProxyEndSocket& end) : socket_(end.address, end.bind, end.type), bind_(end.bind) {}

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
        if (!socket_.Unbind(endpoint)) {
            std::cerr << ("ChannelProxy: " + proxyId + ": " + endpoint + " not released in time\n") << std::flush;
        }
    }

private:
    ZMQ::Proxy socket_;
    const bool bind_;
};

// Moves messages between the two ends of one proxy, on the channel reactor.
class Proxy::Forwarder : public ReactorClient {
public:
    Forwarder(Proxy& owner, Reactor& reactor) : owner_(owner), reactor_(reactor) {}

    // Either end signalling may unblock either direction (an end that becomes
    // writable lets the other end's waiting messages through), so both are
    // served whichever end signalled. The frontend is the second end, as
    // ZeroMQ's own proxy has it; its messages go first.
    bool Serve(unsigned) override
    {
        if (failed_) {
            return false;
        }
        void* const first = owner_.firstSocket_->GetZmqSocket();
        void* const second = owner_.secondSocket_->GetZmqSocket();
        try {
            const bool secondLeft = Pass(second, first);
            const bool firstLeft = Pass(first, second);
            return secondLeft || firstLeft;
        } catch (const zmq::error_t& error) {
            Fail(owner_.id_ + " zmq exception occured: " + error.what());
        } catch (const std::exception& error) {
            Fail(owner_.id_ + " exception occured: " + error.what());
        }
        return false;
    }

private:
    static int Events(void* socket)
    {
        int events = 0;
        std::size_t size = sizeof(events);
        if (zmq_getsockopt(socket, ZMQ_EVENTS, &events, &size) != 0) {
            throw zmq::error_t();
        }
        return events;
    }

    // Forwards up to a batch of whole messages while the source has one and
    // the target takes one; a target that takes none (a PUSH or DEALER
    // without peers) holds the messages back in the source, as a blocking
    // proxy would, without holding up the other channels. True when the
    // batch ran out with messages left.
    static bool Pass(void* from, void* to)
    {
        for (std::size_t count = 0; count < Reactor::kBatch; ++count) {
            if ((Events(from) & ZMQ_POLLIN) == 0 || (Events(to) & ZMQ_POLLOUT) == 0) {
                return false;
            }
            ForwardOne(from, to);
        }
        return true;
    }

    static void ForwardOne(void* from, void* to)
    {
        bool dropping = false;
        for (;;) {
            zmq_msg_t frame;
            zmq_msg_init(&frame);
            if (zmq_msg_recv(&frame, from, ZMQ_DONTWAIT) < 0) {
                const int error = zmq_errno();
                zmq_msg_close(&frame);
                if (error == EAGAIN) {
                    return;  // a message is delivered whole or not at all
                }
                throw zmq::error_t();
            }
            const bool more = zmq_msg_more(&frame) != 0;
            if (!dropping && zmq_msg_send(&frame, to, ZMQ_DONTWAIT | (more ? ZMQ_SNDMORE : 0)) < 0) {
                const int error = zmq_errno();
                if (error != EAGAIN && error != EHOSTUNREACH) {
                    zmq_msg_close(&frame);
                    throw zmq::error_t();
                }
                // The target refused a frame after taking the first ones:
                // the rest of this message has nowhere to go.
                dropping = true;
            }
            zmq_msg_close(&frame);
            if (!more) {
                return;
            }
        }
    }

    // Ends this channel's forwarding on an error of the messaging library
    // (e.g. a terminated context): reported as a failing thread reports
    // itself, and IsThreadAlive() turns false.
    void Fail(const std::string& message)
    {
        failed_ = true;
        const Exception error("ChannelProxy", message);
        std::cerr << ("Thread: " + owner_.id_ + ": Tarnweld exception occured: " + error.what() + "\n") << std::flush;
        owner_.SetAlive(false);
        reactor_.Unwatch(this);
    }

    Proxy& owner_;
    Reactor& reactor_;
    bool failed_ = false;
};

namespace {

// Ids of the live proxies: an id names one proxy at a time.
std::mutex idsMutex;
std::set<std::string>& Ids()
{
    static std::set<std::string> ids;
    return ids;
}

void ReserveId(const std::string& id)
{
    std::lock_guard<std::mutex> lock(idsMutex);
    if (!Ids().insert(id).second) {
        errno = EADDRINUSE;
        throw zmq::error_t();
    }
}

void FreeId(const std::string& id)
{
    std::lock_guard<std::mutex> lock(idsMutex);
    Ids().erase(id);
}

// A channel that cannot open reports itself as a failing thread does:
// "Thread: <id>: <label><error>".
void ReportStartFailure(const std::string& id, const char* label, const std::exception& error)
{
    std::cerr << ("Thread: " + id + label + error.what() + "\n") << std::flush;
}

}  // namespace

Proxy::Proxy(const ChannelProxyEndSocket& first, const ChannelProxyEndSocket& second, const std::string& id)
    : Base(id), id_(id), second_(second), first_(first)
{
    try {
        // Failures to open a socket leave as the messaging library's own
        // error; the sockets opened so far close again.
        firstSocket_ = std::make_unique<EndSocket>(first_);
        secondSocket_ = std::make_unique<EndSocket>(second_);
        ReserveId(id_);
        idReserved_ = true;
        reactor_ = ChannelReactor();
        forwarder_ = std::make_shared<Forwarder>(*this, *reactor_);
        std::shared_ptr<Forwarder> forwarder = forwarder_;
        Reactor* reactor = reactor_.get();
        void* const firstHandle = firstSocket_->GetZmqSocket();
        void* const secondHandle = secondSocket_->GetZmqSocket();
        std::exception_ptr failure;
        reactor_->Execute(
            [forwarder, reactor, firstHandle, secondHandle, &failure] {
                try {
                    reactor->Watch(forwarder, secondHandle, 1);
                    reactor->Watch(forwarder, firstHandle, 0);
                } catch (...) {
                    reactor->Unwatch(forwarder.get());
                    failure = std::current_exception();
                }
            },
            true);
        if (failure) {
            forwarder_.reset();
            std::rethrow_exception(failure);
        }
    } catch (const Exception& error) {
        ReportStartFailure(id_, ": Tarnweld exception occured: ", error);
        SetAlive(false);
    } catch (const zmq::error_t& error) {
        ReportStartFailure(id_, ": zmq exception occured: ", error);
        SetAlive(false);
    } catch (const std::exception& error) {
        ReportStartFailure(id_, ": exception occured: ", error);
        SetAlive(false);
    }
    if (!IsThreadAlive()) {
        secondSocket_.reset();
        firstSocket_.reset();
        if (idReserved_) {
            FreeId(id_);
            idReserved_ = false;
        }
    }
}

Proxy::~Proxy()
{
    if (forwarder_) {
        // After this returns the reactor never touches the ends again.
        std::shared_ptr<Forwarder> forwarder = forwarder_;
        Reactor* reactor = reactor_.get();
        reactor_->Execute([forwarder, reactor] { reactor->Unwatch(forwarder.get()); }, true);
        forwarder_.reset();
    }
    if (IsThreadAlive() && firstSocket_ && secondSocket_) {
        firstSocket_->Release(id_);
        secondSocket_->Release(id_);
    }
    secondSocket_.reset();
    firstSocket_.reset();
    if (idReserved_) {
        FreeId(id_);
    }
    SetAlive(false);
}

void Proxy::ThreadMain() {}

}  // namespace Channel
}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
