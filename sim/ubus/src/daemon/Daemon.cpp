/*
 * Carries the bus over a Unix socket with one poll loop that serves clients, timers and signals.
 * Bytes from a client are cut into lines and handed to the Bus, whose messages come back through
 * the send hook and wait in the receiving client's output buffer until the next flush. A failing
 * connection is only marked dead while work goes on, then closed and reported to the Bus between
 * rounds. SIGTERM or SIGINT ends the loop in the normal way, so that the socket file is removed.
 */
#include "Daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "Bus.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxMessage = 1024 * 1024;
// A client that stops reading must not make the daemon grow without end.
constexpr std::size_t kMaxPendingOutput = 16 * 1024 * 1024;

void Log(const std::string& line)
{
    std::cerr << "ubus-double: " << line << std::endl;
}

class Daemon {
public:
    explicit Daemon(const SDaemonOptions& options) : options_(options) {}

    int Run()
    {
        if (!Listen() || !WatchSignals()) {
            return 1;
        }
        SetUpObjects();
        while (!stopping_) {
            // Timers run before Flush so that what they queue is offered to the sockets in the
            // same round, before the wait.
            RunDueTimers();
            Flush();
            Reap();
            WaitAndServe();
            Reap();
        }
        for (auto& connection : connections_) {
            ::close(connection.second.fd);
        }
        ::close(listenFd_);
        ::unlink(options_.socket.c_str());
        return 0;
    }

private:
    struct SConnection {
        int fd = -1;
        std::string in;
        std::string out;
        bool dead = false;
    };

    bool Listen()
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (options_.socket.size() >= sizeof address.sun_path) {
            Log("socket path too long: " + options_.socket);
            return false;
        }
        std::memcpy(address.sun_path, options_.socket.c_str(), options_.socket.size() + 1);
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listenFd_ < 0) {
            Log(std::string("socket: ") + std::strerror(errno));
            return false;
        }
        // A socket left behind by a daemon that was killed.
        ::unlink(options_.socket.c_str());
        // bind creates the socket file with mode 0777 less the umask, here 0600, which keeps other
        // ordinary users from connecting. The umask belongs to the whole process, so it is put
        // back at once.
        const mode_t previous = ::umask(0177);
        const int bound = ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::umask(previous);
        if (bound != 0 || ::listen(listenFd_, 64) != 0) {
            Log("cannot listen on " + options_.socket + ": " + std::strerror(errno));
            return false;
        }
        return true;
    }

    bool WatchSignals()
    {
        // Once blocked, these two signals no longer end the process but stay pending until read
        // from signalFd_, which makes them one more event for poll.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGINT);
        ::sigprocmask(SIG_BLOCK, &signals, nullptr);
        ::signal(SIGPIPE, SIG_IGN);
        signalFd_ = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signalFd_ < 0) {
            Log(std::string("signalfd: ") + std::strerror(errno));
            return false;
        }
        return true;
    }

    void SetUpObjects()
    {
        Bus::SHooks hooks;
        hooks.send = [this](Bus::TClientId client, const std::string& message) { Queue(client, message); };
        // A delay of 0 still goes through timers_, so the action runs from the loop and not inside
        // the call that asked for it.
        hooks.schedule = [this](int ms, std::function<void()> action) {
            timers_.emplace(Clock::now() + std::chrono::milliseconds(ms), std::move(action));
        };
        hooks.log = Log;
        bus_ = std::make_unique<Bus>(hooks);
        auto recorder = std::make_shared<Recorder>(options_.recordFile, Log);
        const auto delay = [this](const std::string& name) {
            const auto late = options_.lateMs.find(name);
            return late == options_.lateMs.end() ? 0 : late->second;
        };
        std::string hosted;
        for (const auto& name : options_.objects) {
            if (name == "uci") {
                bus_->AddBuiltin(name, MakeUci(options_.configDirectory, options_.stagingDirectory, Log), delay(name));
            } else if (name == "service") {
                bus_->AddBuiltin(name, MakeService(recorder), delay(name));
            } else {
                bus_->AddBuiltin(name, MakeGatewayd(recorder, options_.scriptFile, Log), delay(name));
            }
            hosted += (hosted.empty() ? "" : ", ") + name;
        }
        Log("bus on " + options_.socket + " with " + (hosted.empty() ? std::string("no objects") : hosted));
    }

    void Queue(Bus::TClientId client, const std::string& message)
    {
        // A message for a client that is gone or marked dead is discarded. Looking it up with
        // connections_[client] would instead create an entry without a descriptor.
        const auto found = connections_.find(client);
        if (found == connections_.end() || found->second.dead) {
            return;
        }
        SConnection& connection = found->second;
        connection.out += message;
        connection.out += '\n';
        // This only marks the client, since Queue can be reached from Handle while ReadFrom is
        // still working through that client's lines.
        if (connection.out.size() > kMaxPendingOutput) {
            Drop(client, "does not read its messages");
        }
    }

    void Drop(Bus::TClientId client, const std::string& why)
    {
        auto& connection = connections_[client];
        if (!connection.dead && !why.empty()) {
            Log("client " + std::to_string(client) + " dropped: " + why);
        }
        connection.dead = true;
    }

    // Closed only here, between rounds, so that nothing in a round refers
    // to a connection that is gone.
    void Reap()
    {
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (!it->second.dead) {
                ++it;
                continue;
            }
            ::close(it->second.fd);
            const Bus::TClientId client = it->first;
            // The entry leaves the map before the Bus hears of it, so a message sent to this
            // client during Disconnect finds no connection and cannot go to the closed descriptor.
            it = connections_.erase(it);
            bus_->Disconnect(client);
        }
    }

    void RunDueTimers()
    {
        while (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
            // Taken out before it runs, because the action may add timers of its own and begin()
            // could then be a different one.
            auto action = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            action();
        }
    }

    // A result of -1 waits without limit, 0 not at all. duration_cast cuts fractions off, so a
    // timer due in 2.4 ms gives 2, and the 1 added makes poll sleep 3 ms instead of waking early
    // and going round again.
    int PollTimeout() const
    {
        if (timers_.empty()) {
            return -1;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
        return wait.count() < 0 ? 0 : static_cast<int>(wait.count()) + 1;
    }

    void Flush()
    {
        for (auto& entry : connections_) {
            SConnection& connection = entry.second;
            while (!connection.dead && !connection.out.empty()) {
                const ssize_t sent =
                    ::send(connection.fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) {
                    connection.out.erase(0, static_cast<std::size_t>(sent));
                } else if (sent < 0 && errno == EINTR) {
                    continue;
                } else {
                    // A full socket buffer is no reason to drop the client: the rest stays in out,
                    // and WaitAndServe asks for POLLOUT to be woken for it.
                    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                        Drop(entry.first, "");
                    }
                    break;
                }
            }
        }
    }

    void WaitAndServe()
    {
        // The first two places are fixed, so client i is found at fds[i + 2].
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}};
        std::vector<Bus::TClientId> clients;
        for (const auto& entry : connections_) {
            // POLLOUT is asked for only when output waits; an idle socket is normally writable,
            // and poll would keep returning at once. The writing itself is left to Flush in the
            // next round.
            const short events = static_cast<short>(POLLIN | (entry.second.out.empty() ? 0 : POLLOUT));
            fds.push_back({entry.second.fd, events, 0});
            clients.push_back(entry.first);
        }
        if (::poll(fds.data(), fds.size(), PollTimeout()) < 0) {
            if (errno != EINTR) {
                Log(std::string("poll: ") + std::strerror(errno));
                stopping_ = true;
            }
            return;
        }
        if (fds[1].revents != 0) {
            signalfd_siginfo info{};
            if (::read(signalFd_, &info, sizeof info) > 0) {
                stopping_ = true;
                return;
            }
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const short revents = fds[i + 2].revents;
            // A hang-up or error is handled by reading too: recv reports the end or the failure,
            // and ReadFrom drops the client.
            if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ReadFrom(clients[i]);
            }
        }
        if ((fds[0].revents & POLLIN) != 0) {
            Accept();
        }
    }

    void Accept()
    {
        while (true) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                return;
            }
            const Bus::TClientId client = nextClient_++;
            connections_[client].fd = fd;
            bus_->Connect(client);
        }
    }

    void ReadFrom(Bus::TClientId client)
    {
        SConnection& connection = connections_[client];
        if (connection.dead) {
            return;
        }
        char buffer[65536];
        // One recv per client and round, at most 64 KiB. poll reports again whatever is left, so a
        // busy client does not keep the others waiting until it is done.
        const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            Drop(client, "");
            return;
        }
        if (got < 0) {
            return;
        }
        connection.in.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        // Handle may queue answers to this client and so get it marked dead, hence the check
        // before each line. The reference stays valid meanwhile, as only Reap erases entries.
        while (!connections_[client].dead) {
            const auto end = connection.in.find('\n', start);
            if (end == std::string::npos) {
                break;
            }
            if (end - start > kMaxMessage) {
                Drop(client, "message longer than 1 MiB");
                return;
            }
            bus_->Handle(client, connection.in.substr(start, end - start));
            start = end + 1;
        }
        connection.in.erase(0, start);
        // Catches a line that has not ended yet; without it, a client that never sends a newline
        // would make in grow without limit. A rest of 1048576 bytes passes, one more does not.
        if (connection.in.size() > kMaxMessage) {
            Drop(client, "message longer than 1 MiB");
        }
    }

    const SDaemonOptions& options_;
    int listenFd_ = -1;
    int signalFd_ = -1;
    bool stopping_ = false;
    Bus::TClientId nextClient_ = 1;
    std::map<Bus::TClientId, SConnection> connections_;
    std::multimap<Clock::time_point, std::function<void()>> timers_;
    // Declared last and so destroyed first, while the connections and timers that its hooks reach
    // into still exist.
    std::unique_ptr<Bus> bus_;
};

}  // namespace

int RunDaemon(const SDaemonOptions& options)
{
    return Daemon(options).Run();
}

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
