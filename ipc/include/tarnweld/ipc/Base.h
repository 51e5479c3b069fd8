#pragma once

#include <cstddef>
#include <string>

#include <zmq.hpp>

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

class Path;

// Largest frame a socket facing another process accepts. Frames are devices,
// events and log lines; the cap keeps a peer from making us allocate without bound.
constexpr long long kMaxMessageSize = 1024 * 1024;

// One ZeroMQ socket. Failures of the messaging library surface as zmq::error_t.
class Base {
public:
    explicit Base(int type);
    virtual ~Base();

    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    void Bind(const std::string& address);
    // Gives a bound address back and returns once it can be bound again: an
    // inproc name is free at once; an IPC listener is closed later by the
    // library's I/O thread, which this waits for, at most kUnbindWaitMs: an
    // abstract "ipc://@" name until it is free, a socket file until nobody
    // listens there, and then the file is removed (some versions of the
    // library remove it themselves after closing the listener, and would
    // remove the file of a listener bound there again meanwhile; others
    // leave it behind). False when the address was not bound here or was
    // still taken when the wait ended.
    bool Unbind(const std::string& address);
    static constexpr int kUnbindWaitMs = 1000;
    void Connect(const std::string& address);
    void SetLinger(int ms);
    // Receive time-out; a timed-out receive returns an empty text.
    void SetTimeout(int ms);
    // Send time-out: a send that cannot queue its message within ms (the
    // peer does not read, or there is none) fails instead of waiting for
    // ever; Send() then returns false. -1, the library's default, waits.
    void SetSendTimeout(int ms);
    std::string GetIdentity();
    void* GetZmqSocket() const { return socket_; }
    // The last address bound ("tcp://127.0.0.1:0" stays as given; see GetLastEndpoint()).
    const std::string& GetBoundAddress() const { return boundAddress_; }
    // The endpoint the library resolved for the last bind, with the real port.
    std::string GetLastEndpoint();

protected:
    // Binds or connects the endpoint; used by every socket class. Sockets that
    // face another process get the message size cap, and a bound Unix socket
    // accepts only our own uid and root: abstract names carry no file
    // permissions, and a socket file's directory may be open to others, so
    // without the filter any local user could connect.
    void Open(const std::string& address, bool bind);
    void Open(const Path& path);

    void SetOption(int option, const void* value, std::size_t size);

private:
    void* socket_ = nullptr;
    void* context_ = nullptr;
    std::string boundAddress_;
};

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
