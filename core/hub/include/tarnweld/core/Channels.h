#pragma once

#include <zmq.h>

#include <string>

// Names, addresses and socket kinds of the hub's channels, for the hub and
// for everything that talks to it. A channel named N has its in-process end
// on "inproc://N" (the hub's own sockets connect there) and its IPC end on
// "ipc://@/tarnweld/N" (modules and other processes connect there); the hub
// binds both.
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
inline const std::string kIpcPrefix = "@/tarnweld/";

// Abstract-namespace path of the IPC end, for PathIpc.
inline std::string IpcPath(const std::string& name)
{
    return kIpcPrefix + name;
}

inline std::string IpcEndpoint(const std::string& name)
{
    return "ipc://" + IpcPath(name);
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
