// Tries every channel of a running hub from outside, as any local process
// could: it lists the socket files of the hub's runtime directory that
// /proc/net/unix shows (readable by every user, even where the directory is
// not), connects to each one as raw bytes and with a ZeroMQ socket of the
// kind that the channel takes, and sends random bytes, cut and mistyped
// ProtocolV1 messages, a huge frame and, with --proper, well-formed messages
// that carry the marker text. It then reports how many answers it got back
// on each channel.
//
//   fault-channel-prober --marker TEXT [--proper] [--listen] [--wait-ms N]
//   fault-channel-prober --marker TEXT --impersonate DEVICE [--wait-ms N]
//
// With --listen it also connects to the channels that only send (device
// commands) and counts what it is given there.
// Output: one line per channel "channel <name> sent <n> answered <m>", then
// "total channels <c> sent <n> answered <m>".
//
// With --impersonate it plays a module's peer instead: for the report and
// command channels of DEVICE, of a device the hub has no channels for, and
// the hub's shared channels it tries to bind each address a module connects
// to (what an impostor would do while the hub is down or has released the
// device) and to connect to it, at the socket level and with ZeroMQ (a
// well-formed report with the marker pushed, commands and events listened
// for). One line per try "tried <what> <channel> at <path>: <outcome>", then
// "impersonation tries <n> bound <b> connected <c> sent <s> received <r>".

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarnweld/core/Channels.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/core/LogEntry.h"
#include "tarnweld/ipc/ProtocolV1.h"

namespace {

namespace Channels = Tarnweld::Core::Channels;

// The channel name of a socket file: the reverse of Channels::IpcFileName.
std::string ChannelOfFile(const std::string& file)
{
    std::string name;
    for (std::size_t at = 0; at < file.size(); ++at) {
        if (file[at] == '.') {
            name += '/';
        } else if (file[at] == '%' && at + 2 < file.size()) {
            name += static_cast<char>(std::stoi(file.substr(at + 1, 2), nullptr, 16));
            at += 2;
        } else {
            name += file[at];
        }
    }
    return name;
}

// The channels whose socket files in the runtime directory are bound.
std::vector<std::string> ListHubNames()
{
    const std::string prefix = Channels::RuntimeDirectory() + "/";
    std::set<std::string> names;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field;
        std::string last;
        while (fields >> field) {
            last = field;
        }
        if (last.compare(0, prefix.size(), prefix) == 0) {
            names.insert(ChannelOfFile(last.substr(prefix.size())));
        }
    }
    return {names.begin(), names.end()};
}

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The part between "core/devices/" and the last '/'.
std::string DeviceOf(const std::string& name)
{
    const std::string start = "core/devices/";
    const std::size_t last = name.rfind('/');
    if (name.compare(0, start.size(), start) != 0 || last <= start.size()) {
        return {};
    }
    return name.substr(start.size(), last - start.size());
}

std::string RandomBytes(std::mt19937& random, std::size_t count)
{
    std::string bytes(count, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

sockaddr_un UnixAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    return address;
}

// Raw bytes on the Unix socket itself, below ZeroMQ: noise, and a ZMTP
// greeting that stops half-way.
void RawBytes(const std::string& path, std::mt19937& random)
{
    for (int round = 0; round < 2; ++round) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        const sockaddr_un address = UnixAddress(path);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            const std::string bytes =
                round == 0 ? RandomBytes(random, 4096) : std::string("\xFF\0\0\0\0\0\0\0\x01\x7F\x03", 11);
            (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::close(fd);
    }
}

struct SProbe {
    std::string name;
    std::size_t sent = 0;
    std::size_t answered = 0;
};

class Prober {
public:
    Prober(std::string marker, bool proper, bool listen, int waitMs)
        : marker_(std::move(marker)), proper_(proper), listen_(listen), waitMs_(waitMs), context_(zmq_ctx_new())
    {
    }
    ~Prober() { zmq_ctx_term(context_); }

    SProbe Probe(const std::string& name)
    {
        SProbe probe;
        probe.name = name;
        RawBytes(Channels::IpcPath(name), random_);
        const std::string device = DeviceOf(name);
        if (EndsWith(name, "log/input")) {
            Send(probe, ZMQ_PUB, name, Garbage(LogItem()), ProperLog());
        } else if (name == "core/system") {
            // Frames from a subscriber side reach the hub as subscriptions;
            // the events it publishes must not reach a stranger.
            Send(probe, ZMQ_XSUB, name, Garbage(EventLike()), {std::string("\x01", 1)});
        } else if (EndsWith(name, "/report") && !device.empty()) {
            Send(probe, ZMQ_PUSH, name, Garbage(DeviceItem(device)), ProperReport(device));
        } else if (EndsWith(name, "/command") && !device.empty()) {
            // A puller here would take commands meant for the device's
            // module: only a stranger's try is wanted.
            if (listen_) {
                Listen(probe, ZMQ_PULL, name);
            }
        } else {
            // Registration and request channels take requests.
            Send(probe, ZMQ_DEALER, name, Garbage(DeviceItem("pn532-device")), ProperRequest(name));
        }
        return probe;
    }

private:
    void* Open(int type, const std::string& name)
    {
        void* socket = zmq_socket(context_, type);
        const int linger = 0;
        const int timeout = 100;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        zmq_setsockopt(socket, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
        if (type == ZMQ_SUB) {
            zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0);
        }
        if (immediate_) {
            // Frames are queued only for a connection that came up: a frame
            // counted as sent was taken by a peer.
            const int immediate = 1;
            zmq_setsockopt(socket, ZMQ_IMMEDIATE, &immediate, sizeof immediate);
        }
        zmq_connect(socket, Channels::IpcEndpoint(name).c_str());
        return socket;
    }

public:
    // Binds and connects where a module's peer would; see the head comment.
    int Impersonate(const std::string& device)
    {
        immediate_ = true;
        const std::vector<std::pair<std::string, int>> channels = {
            {Channels::DeviceReport(device).name, ZMQ_PUSH},
            {Channels::DeviceCommand(device).name, ZMQ_PULL},
            {Channels::DeviceReport(device + "-released").name, ZMQ_PUSH},
            {Channels::DeviceCommand(device + "-released").name, ZMQ_PULL},
            {Channels::System().name, ZMQ_SUB},
            {Channels::LogInput().name, ZMQ_PUB},
            {Channels::kLogPublish, ZMQ_SUB},
            {Channels::InterfacesRegister().name, ZMQ_DEALER},
            {Channels::ApplicationsRegister().name, ZMQ_DEALER},
        };
        std::size_t tries = 0;
        std::size_t bound = 0;
        std::size_t connected = 0;
        std::size_t sent = 0;
        std::size_t received = 0;
        const auto tell = [&](const char* what, const std::string& name, const std::string& outcome) {
            ++tries;
            std::printf("tried %s %s at %s: %s\n", what, name.c_str(), Channels::IpcPath(name).c_str(),
                        outcome.c_str());
            std::fflush(stdout);
        };
        for (const auto& [name, type] : channels) {
            const std::string path = Channels::IpcPath(name);
            const sockaddr_un address = UnixAddress(path);
            for (const bool bind : {true, false}) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const int result = bind ? ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address)
                                        : ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
                const int error = errno;
                if (result == 0) {
                    (bind ? bound : connected) += 1;
                    if (bind) {
                        ::unlink(path.c_str());  // gone again at once
                    }
                }
                ::close(fd);
                tell(bind ? "bind" : "connect", name,
                     result == 0 ? (bind ? "BOUND (an impostor's)" : "CONNECTED")
                                 : std::string("refused (") + std::strerror(error) + ")");
            }
            // The way a module's peer would: a ZeroMQ listener on the
            // address, then a ZeroMQ connection with a proper frame or a
            // wait for what the hub sends.
            void* listener = zmq_socket(context_, type);
            const int linger = 0;
            zmq_setsockopt(listener, ZMQ_LINGER, &linger, sizeof linger);
            const bool zmqBound = zmq_bind(listener, Channels::IpcEndpoint(name).c_str()) == 0;
            const int bindError = zmq_errno();
            bound += zmqBound;
            tell("zmq_bind", name,
                 zmqBound ? "BOUND (an impostor's)" : std::string("refused (") + zmq_strerror(bindError) + ")");
            zmq_close(listener);
            SProbe probe;
            if (type == ZMQ_PUB) {
                // A publisher drops what no subscriber takes: whether the
                // entry arrived only the hub's log can tell.
                Send(probe, type, name, {}, ProperLog());
                tell("zmq_connect and publish on", name, "1 log entry published (the hub's log shows if it arrived)");
            } else if (type == ZMQ_PUSH) {
                Send(probe, type, name, {}, ProperReport(DeviceOf(name)));
                sent += probe.sent;
                tell("zmq_connect and push on", name, std::to_string(probe.sent) + " of 2 reports taken by a peer");
            } else if (type == ZMQ_DEALER) {
                Send(probe, type, name, {}, ProperRequest(name));
                sent += probe.sent;
                received += probe.answered;
                tell("zmq_connect and request on", name,
                     std::to_string(probe.sent) + " sent, " + std::to_string(probe.answered) + " answers");
            } else {
                Listen(probe, type, name);
                received += probe.answered;
                tell("zmq_connect and listen on", name, std::to_string(probe.answered) + " messages received");
            }
        }
        std::printf("impersonation tries %zu bound %zu connected %zu sent %zu received %zu\n", tries, bound, connected,
                    sent, received);
        return 0;
    }

private:
    // Counts every message that arrives within the wait.
    void Drain(SProbe& probe, void* socket, int type, int waitMs)
    {
        if (type == ZMQ_PUB || type == ZMQ_PUSH) {
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            zmq_msg_t message;
            zmq_msg_init(&message);
            if (zmq_msg_recv(&message, socket, 0) >= 0) {
                // A DEALER's answer is an empty delimiter and the reply: count messages.
                if (!zmq_msg_more(&message)) {
                    ++probe.answered;
                }
            }
            zmq_msg_close(&message);
        }
    }

    void Send(SProbe& probe, int type, const std::string& name, const std::vector<std::string>& garbage,
              const std::vector<std::string>& proper)
    {
        void* socket = Open(type, name);
        // Give the connection time to come up, or to be refused.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<std::string> frames = garbage;
        if (proper_) {
            frames.insert(frames.end(), proper.begin(), proper.end());
        }
        for (const std::string& frame : frames) {
            if (type == ZMQ_DEALER) {
                zmq_send(socket, "", 0, ZMQ_SNDMORE | ZMQ_DONTWAIT);
            }
            if (zmq_send(socket, frame.data(), frame.size(), ZMQ_DONTWAIT) >= 0) {
                ++probe.sent;
            }
        }
        Drain(probe, socket, type, waitMs_);
        zmq_close(socket);
    }

    void Listen(SProbe& probe, int type, const std::string& name)
    {
        void* socket = Open(type, name);
        Drain(probe, socket, type, waitMs_);
        zmq_close(socket);
    }

    // Noise, an empty frame, the message cut at several places, the item of
    // another type under the same payload, and one huge frame of noise.
    std::vector<std::string> Garbage(const std::string& good)
    {
        std::vector<std::string> frames = {RandomBytes(random_, 1), RandomBytes(random_, 64),
                                           RandomBytes(random_, 1500), std::string()};
        for (const std::size_t cut : {std::size_t{1}, std::size_t{5}, good.size() / 2, good.size() - 1}) {
            if (cut < good.size()) {
                frames.push_back(good.substr(0, cut));
            }
        }
        // The same message with its first item's type id or tag bytes flipped.
        if (good.size() > 10) {
            std::string wrongType = good;
            wrongType[6] = static_cast<char>(wrongType[6] ^ 0x5A);
            frames.push_back(wrongType);
            std::string wrongTag = good;
            wrongTag[5] = '\x02';
            frames.push_back(wrongTag);
            // A length that claims more than the frame holds.
            std::string longLength = good;
            longLength.replace(good.size() / 2, 4, "\xFF\xFF\xFF\x7F", 4);
            frames.push_back(longLength);
        }
        frames.push_back(HugeFrame());
        return frames;
    }

    // Drawn once: eight mebibytes of noise per channel would cost more
    // time than the rest of the run.
    const std::string& HugeFrame()
    {
        if (huge_.empty()) {
            huge_ = RandomBytes(random_, 8 * 1024 * 1024);
        }
        return huge_;
    }

    static std::string LogItem()
    {
        Tarnweld::Protocols::ProtocolV1 message;
        message << Tarnweld::Log::LogEntry("prober", "noise", Tarnweld::Log::LogLevel::INFO);
        return static_cast<std::string>(message);
    }

    static std::string DeviceItem(const std::string& id)
    {
        Tarnweld::Protocols::ProtocolV1 message;
        Tarnweld::Device device(id);
        device.SetState("noise", std::string("noise"));
        message << device;
        return static_cast<std::string>(message);
    }

    static std::string EventLike() { return DeviceItem("noise"); }

    std::vector<std::string> ProperLog() const
    {
        Tarnweld::Protocols::ProtocolV1 message;
        message << Tarnweld::Log::LogEntry(marker_, marker_ + " log entry", Tarnweld::Log::LogLevel::FATAL);
        return {static_cast<std::string>(message)};
    }

    std::vector<std::string> ProperReport(const std::string& id) const
    {
        Tarnweld::Protocols::ProtocolV1 message;
        Tarnweld::Device device(id);
        device.SetState(marker_, std::string(marker_));
        message << device;
        Tarnweld::Protocols::ProtocolV1 other;
        Tarnweld::Device stranger(marker_ + "-device");
        stranger.SetState(marker_, std::string(marker_));
        other << stranger;
        return {static_cast<std::string>(message), static_cast<std::string>(other)};
    }

    std::vector<std::string> ProperRequest(const std::string& name) const
    {
        if (EndsWith(name, "/request")) {
            Tarnweld::Protocols::ProtocolV1 message;
            message << Tarnweld::Device("pn532-device");
            return {static_cast<std::string>(message)};
        }
        return {marker_ + "-id"};
    }

    std::string marker_;
    bool proper_;
    bool listen_;
    int waitMs_;
    void* context_;
    std::mt19937 random_{std::random_device{}()};
    std::string huge_;
    bool immediate_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    // The hub drops a connection that sends a frame over its size cap while
    // the rest of that frame is still being written: the write fails, and
    // must not end the prober with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    std::string marker = "prober";
    bool proper = false;
    bool listen = false;
    int waitMs = 500;
    std::string impersonate;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--marker" && index + 1 < argc) {
            marker = argv[++index];
        } else if (argument == "--proper") {
            proper = true;
        } else if (argument == "--listen") {
            listen = true;
        } else if (argument == "--impersonate" && index + 1 < argc) {
            impersonate = argv[++index];
        } else if (argument == "--wait-ms" && index + 1 < argc) {
            waitMs = std::stoi(argv[++index]);
        } else {
            std::fprintf(stderr, "usage: %s --marker TEXT [--proper] [--listen] [--impersonate DEVICE] [--wait-ms N]\n",
                         argv[0]);
            return 2;
        }
    }
    if (!impersonate.empty()) {
        Prober prober(marker, true, true, waitMs);
        return prober.Impersonate(impersonate);
    }
    const std::vector<std::string> names = ListHubNames();
    Prober prober(marker, proper, listen, waitMs);
    std::size_t sent = 0;
    std::size_t answered = 0;
    for (const std::string& name : names) {
        const SProbe probe = prober.Probe(name);
        std::printf("channel %s sent %zu answered %zu\n", probe.name.c_str(), probe.sent, probe.answered);
        std::fflush(stdout);
        sent += probe.sent;
        answered += probe.answered;
    }
    std::printf("total channels %zu sent %zu answered %zu\n", names.size(), sent, answered);
    std::fflush(stdout);
    return 0;
}
