#include "tarnweld/ipc/Base.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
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
    // A lone "@" is no name. A name that fills sun_path exactly still fits, as no terminating zero
    // is stored. False here ends the wait in Unbind() at once.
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
    // errno is read before close() can change it; a failure other than EADDRINUSE counts as not
    // taken.
    const bool taken = bind(probe, reinterpret_cast<const sockaddr*>(&address), length) != 0 && errno == EADDRINUSE;
    close(probe);
    return taken;
}

// The identity of a socket file, to tell the file of our own listener from
// one bound on the same path later.
struct SFileId {
    dev_t device = 0;
    ino_t inode = 0;
};

std::optional<SFileId> SocketFileId(const std::string& path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return std::nullopt;
    }
    return SFileId{status.st_dev, status.st_ino};
}

// Whether nobody listens on the socket file any more: a connection attempt
// is refused (a listener with a full backlog answers EAGAIN instead).
bool ListenerClosed(const std::string& path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) {
        return true;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const bool closed = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
                        (errno == ECONNREFUSED || errno == ENOENT);
    close(probe);
    return closed;
}

// After the unbind of a listener on a socket file: waits until the library's
// I/O thread has closed the listener, then removes its file. Some versions
// of the library remove the file themselves once the listener is closed
// (and would remove the file of a listener bound there again meanwhile),
// others leave it behind; either way the path is free and clean on return.
// A file that is no longer ours (bound again by someone) stays. False when
// the listener was still open at the deadline.
bool ReleaseSocketFile(const std::string& path, const std::optional<SFileId>& ours,
                       std::chrono::steady_clock::time_point deadline)
{
    if (!ours) {
        return true;
    }
    for (;;) {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) {
            if (errno == ENOENT) {
                return true;
            }
        } else if (status.st_dev != ours->device || status.st_ino != ours->inode) {
            return true;
        } else if (ListenerClosed(path)) {
            unlink(path.c_str());
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

}  // namespace

Base::Base(int type)
{
    context_ = static_cast<void*>(Context::getInstance());
    socket_ = zmq_socket(context_, type);
    if (socket_ == nullptr) {
        throw zmq::error_t();
    }
    // The destructor does not run for a constructor that throws, and a socket left open would keep
    // zmq_ctx_term() waiting forever.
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
    const bool ipc = StartsWith(address, "ipc://") && address.size() > std::strlen("ipc://");
    const std::string name = ipc ? address.substr(std::strlen("ipc://")) : std::string();
    const bool abstract = ipc && name[0] == '@';
    // Taken before the listener goes: the file it made.
    const std::optional<SFileId> file = ipc && !abstract ? SocketFileId(name) : std::nullopt;
    if (zmq_unbind(socket_, address.c_str()) != 0) {
        return false;
    }
    if (!ipc) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUnbindWaitMs);
    if (!abstract) {
        return ReleaseSocketFile(name, file, deadline);
    }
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
        // Options reach only the binds and connects made after them, so this must come first. A
        // peer that sends a larger message is disconnected.
        const std::int64_t maxSize = kMaxMessageSize;
        SetOption(ZMQ_MAXMSGSIZE, &maxSize, sizeof(maxSize));
    }
    if (bind && ipc) {
        // Each call adds one uid to the accepted ones, so peers running as the process's real user
        // or as root can connect.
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
