#include "tarnweld/ipc/Base.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include <zmq.h>

#include "tarnweld/ipc/Context.h"
#include "tarnweld/ipc/Path.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

namespace {

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// Whether an abstract Unix socket name ("@..." as ZeroMQ writes it) is
// bound by anyone: a probe bind succeeds only on a free name, and closing
// the probe frees it again at once. The address length is the one ZeroMQ
// uses, the name without a terminating zero.
bool AbstractNameTaken(const std::string& name)
{
    sockaddr_un address{};
    if (name.size() < 2 || name[0] != '@' || name.size() > sizeof(address.sun_path)) {
        return false;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;  // cannot tell; the caller's next bind will
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    const bool taken = bind(probe, reinterpret_cast<const sockaddr*>(&address), length) != 0 && errno == EADDRINUSE;
    close(probe);
    return taken;
}

}  // namespace

Base::Base(int type)
{
    context_ = static_cast<void*>(Context::getInstance());
    socket_ = zmq_socket(context_, type);
    if (socket_ == nullptr) {
        throw zmq::error_t();
    }
    try {
        SetLinger(0);
    } catch (...) {
        zmq_close(socket_);
        throw;
    }
}

Base::~Base()
{
    zmq_close(socket_);
}

void Base::SetOption(int option, const void* value, std::size_t size)
{
    if (zmq_setsockopt(socket_, option, value, size) != 0) {
        throw zmq::error_t();
    }
}

void Base::Bind(const std::string& address)
{
    if (zmq_bind(socket_, address.c_str()) != 0) {
        throw zmq::error_t();
    }
    boundAddress_ = address;
}

bool Base::Unbind(const std::string& address)
{
    if (zmq_unbind(socket_, address.c_str()) != 0) {
        return false;
    }
    if (!StartsWith(address, "ipc://@")) {
        return true;
    }
    const std::string name = address.substr(std::strlen("ipc://"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUnbindWaitMs);
    while (AbstractNameTaken(name)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

void Base::Connect(const std::string& address)
{
    if (zmq_connect(socket_, address.c_str()) != 0) {
        throw zmq::error_t();
    }
}

void Base::SetLinger(int ms)
{
    SetOption(ZMQ_LINGER, &ms, sizeof(ms));
}

void Base::SetTimeout(int ms)
{
    SetOption(ZMQ_RCVTIMEO, &ms, sizeof(ms));
}

void Base::SetSendTimeout(int ms)
{
    SetOption(ZMQ_SNDTIMEO, &ms, sizeof(ms));
}

std::string Base::GetIdentity()
{
    char identity[255];
    std::size_t size = sizeof(identity);
    if (zmq_getsockopt(socket_, ZMQ_IDENTITY, identity, &size) != 0) {
        throw zmq::error_t();
    }
    return std::string(identity, size);
}

std::string Base::GetLastEndpoint()
{
    char endpoint[1024];
    std::size_t size = sizeof(endpoint);
    if (zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0) {
        throw zmq::error_t();
    }
    // The library counts the terminating zero.
    return std::string(endpoint, size > 0 ? size - 1 : 0);
}

void Base::Open(const std::string& address, bool bind)
{
    const bool ipc = StartsWith(address, "ipc://");
    if (ipc || StartsWith(address, "tcp://")) {
        const std::int64_t maxSize = kMaxMessageSize;
        SetOption(ZMQ_MAXMSGSIZE, &maxSize, sizeof(maxSize));
    }
    if (bind && ipc) {
        for (const int uid : {static_cast<int>(getuid()), 0}) {
            SetOption(ZMQ_IPC_FILTER_UID, &uid, sizeof(uid));
        }
    }
    if (bind) {
        Bind(address);
    } else {
        Connect(address);
    }
}

void Base::Open(const Path& path)
{
    Open(path.GetAddress(), path.BindToAddress());
}

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
