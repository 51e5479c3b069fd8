#pragma once

#include <unistd.h>
#include <zmq.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Names, addresses and socket kinds of the hub's channels, for the hub and
// for everything that talks to it. A channel named N has its in-process end
// on "inproc://N" (the hub's own sockets connect there) and its IPC end on a
// Unix socket file in the hub's runtime directory, "ipc://<dir>/<file of N>"
// (modules and other processes connect there); the hub binds both.
//
// The runtime directory belongs to the hub's user and is closed to everybody
// else (mode 0700; the hub creates it and refuses to start on one that is not
// so): a process of another user can neither connect to a channel nor bind a
// channel's address while the hub is down or has released it. Every address
// of a channel is made here and nowhere else.
//
// In the hub:    ipc.CreateChannel(Channels::System());
// In a module:   Channels::IpcEndpoint(Channels::System().name)
namespace Tarnweld::Core::Channels {

// One channel to create: its name and the socket types of its two ends.
struct SChannelDefinition {
    std::string name;
    int firstType;   // the in-process end
    int secondType;  // the IPC end
};

inline const std::string kPrefix = "core/";
// Environment variable naming the runtime directory; unset or empty gives
// the default below. A hub and the modules talking to it must agree on it.
inline constexpr const char* kRuntimeDirVariable = "TARNWELD_RUNTIME_DIR";

// The directory holding the channels' socket files and the hub's
// single-instance lock: $TARNWELD_RUNTIME_DIR when set; otherwise
// "/var/run/tarnweld" for root, "$XDG_RUNTIME_DIR/tarnweld" for another user
// with an (absolute) XDG_RUNTIME_DIR, else "/tmp/tarnweld-<uid>". Read at
// every call, never cached: tests point it elsewhere before the first socket.
inline std::string RuntimeDirectory()
{
    const char* configured = std::getenv(kRuntimeDirVariable);
    if (configured != nullptr && configured[0] != '\0') {
        return configured;
    }
    const uid_t uid = ::geteuid();
    if (uid == 0) {
        return "/var/run/tarnweld";
    }
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/tarnweld";
    }
    return "/tmp/tarnweld-" + std::to_string(uid);
}

// The file name of a channel's IPC end: the parts of the name joined by '.',
// every byte but a letter, a digit, '-' or '_' written as %XX. Two names
// never share a file and no name leads out of the directory (a device id of
// "../x" included). "core/devices/r1/report" -> "core.devices.r1.report".
inline std::string IpcFileName(const std::string& name)
{
    std::string file;
    file.reserve(name.size());
    for (const char c : name) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (plain) {
            file += c;
        } else if (c == '/') {
            file += '.';
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
            file += escaped;
        }
    }
    return file;
}

// Path of the IPC end's socket file, for PathIpc. Unix socket paths are
// limited to 107 bytes; a longer one fails to bind or connect (ENAMETOOLONG).
inline std::string IpcPath(const std::string& name)
{
    return RuntimeDirectory() + "/" + IpcFileName(name);
}

inline std::string IpcEndpoint(const std::string& name)
{
    return "ipc://" + IpcPath(name);
}

// The hub's single-instance lock (flock) in the runtime directory.
inline std::string LockPath()
{
    return RuntimeDirectory() + "/tarnweld.lock";
}

inline std::string InprocEndpoint(const std::string& name)
{
    return "inproc://" + name;
}

// Publish/subscribe towards the hub: log clients publish on the IPC end,
// the log server subscribes on the in-process end.
inline SChannelDefinition LogInput()
{
    return {kPrefix + "log/input", ZMQ_XPUB, ZMQ_XSUB};
}

// Publish/subscribe away from the hub: the hub publishes on the in-process
// end; applications, interfaces and the hub's own subscriber listen on the
// IPC end.
inline SChannelDefinition System()
{
    return {kPrefix + "system", ZMQ_XSUB, ZMQ_XPUB};
}

// Request/reply channels: clients' REQ on the IPC end, the hub's REP on the
// in-process end.
inline SChannelDefinition ApplicationsRegister()
{
    return {kPrefix + "applications/register", ZMQ_DEALER, ZMQ_ROUTER};
}

inline SChannelDefinition ApplicationsUnregister()
{
    return {kPrefix + "applications/unregister", ZMQ_DEALER, ZMQ_ROUTER};
}

inline SChannelDefinition InterfacesRegister()
{
    return {kPrefix + "interfaces/register", ZMQ_DEALER, ZMQ_ROUTER};
}

inline SChannelDefinition InterfacesUnregister()
{
    return {kPrefix + "interfaces/unregister", ZMQ_DEALER, ZMQ_ROUTER};
}

inline SChannelDefinition ApplicationRequest(const std::string& applicationId)
{
    return {kPrefix + "applications/" + applicationId + "/request", ZMQ_DEALER, ZMQ_ROUTER};
}

inline SChannelDefinition InterfaceRegister(const std::string& interfaceId)
{
    return {kPrefix + "interfaces/" + interfaceId + "/register", ZMQ_DEALER, ZMQ_ROUTER};
}

inline SChannelDefinition InterfaceUnregister(const std::string& interfaceId)
{
    return {kPrefix + "interfaces/" + interfaceId + "/unregister", ZMQ_DEALER, ZMQ_ROUTER};
}

// Device reports: the interface's PUSH on the IPC end, the hub's PULL on the
// in-process end.
inline SChannelDefinition DeviceReport(const std::string& deviceId)
{
    return {kPrefix + "devices/" + deviceId + "/report", ZMQ_PUSH, ZMQ_PULL};
}

// Device commands: the hub's PUSH on the in-process end, the interface's PULL
// on the IPC end.
inline SChannelDefinition DeviceCommand(const std::string& deviceId)
{
    return {kPrefix + "devices/" + deviceId + "/command", ZMQ_PULL, ZMQ_PUSH};
}

// The log stream: no channel of the hub's but a socket of the log server,
// which publishes every entry it received on this IPC name.
inline const std::string kLogPublish = kPrefix + "log/publish";

}  // namespace Tarnweld::Core::Channels
