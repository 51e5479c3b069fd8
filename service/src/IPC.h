#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Channels.h"
#include "tarnweld/ipc/Base.h"
#include "tarnweld/ipc/Proxy.h"
#include "tarnweld/serializer/Json.h"

namespace Tarnweld::Core {

// A one-to-one channel that needs no forwarding: one socket of the hub bound
// on both addresses of the channel.
class BoundChannel {
public:
    BoundChannel(std::shared_ptr<Socket::ZMQ::Base> socket, std::string inproc, std::string ipc);

    BoundChannel(const BoundChannel&) = delete;
    BoundChannel& operator=(const BoundChannel&) = delete;

    // Gives both addresses back; returns once they can be bound again.
    // Call once no thread uses the socket any more.
    void Release();

private:
    std::shared_ptr<Socket::ZMQ::Base> socket_;
    const std::string inproc_;
    const std::string ipc_;
};

// One channel of the hub: a shared reference to its forwarding proxy, or to
// the hub's socket bound on both addresses. Copies share the proxy; the proxy
// stops when the last copy goes, so a caller that keeps a copy keeps the
// channel running after CloseChannel().
class ServiceChannel {
public:
    explicit ServiceChannel(std::shared_ptr<Socket::ZMQ::Channel::Proxy> proxy);
    ServiceChannel(std::string id, std::shared_ptr<BoundChannel> bound);
    virtual ~ServiceChannel() = default;

    ServiceChannel(const ServiceChannel&) = default;
    ServiceChannel& operator=(const ServiceChannel&) = default;
    ServiceChannel(ServiceChannel&&) = default;
    ServiceChannel& operator=(ServiceChannel&&) = default;

    const std::string& GetId() const { return id_; }
    // Null for a bound channel.
    const std::shared_ptr<Socket::ZMQ::Channel::Proxy>& GetProxy() const { return proxy_; }
    // Null for a forwarding channel.
    const std::shared_ptr<BoundChannel>& GetBound() const { return bound_; }

private:
    std::string id_;
    std::shared_ptr<Socket::ZMQ::Channel::Proxy> proxy_;
    std::shared_ptr<BoundChannel> bound_;
};

// One row of the channel table.
struct SChannelEntry {
    std::string name;
    ServiceChannel channel;
};

// The hub's channel table: every channel the hub runs, keyed by a random
// UUID. Safe to use from several threads at once.
//
// A channel named N binds "inproc://N" (first end) and
// Channels::IpcEndpoint(N), a socket file in the runtime directory (second
// end). Names are not unique keys: creating a name twice gives two entries,
// and the second proxy fails to bind its in-process end and ends (it reports
// on standard error); messages towards it are lost.
class IPC {
public:
    // Iteration order is the order of the channel listing.
    using TChannelTable = std::unordered_map<std::string, SChannelEntry>;

    IPC();
    // Stops and joins every proxy that nobody else shares.
    virtual ~IPC();

    IPC(const IPC&) = delete;
    IPC& operator=(const IPC&) = delete;

    // Returns once the proxy's thread has bound both ends (or failed to).
    // Logs "Creating channel: <id> [ <name> ]" through LogChannelAction().
    // Socket construction errors other than binding raise zmq::error_t.
    SChannelEntry CreateChannel(const std::string& name, int firstType, int secondType);
    SChannelEntry CreateChannel(const Channels::SChannelDefinition& definition);

    // A one-to-one channel without forwarding: the hub's own socket, already
    // bound on the channel's IPC address, is bound on its in-process address
    // as well and entered in the table like any channel (same log line).
    // CloseChannel() gives both addresses back, so the socket must not be in
    // use by then. Throws zmq::error_t when the in-process name is taken (the
    // IPC address is given back first).
    SChannelEntry AddBoundChannel(const std::string& name, std::shared_ptr<Socket::ZMQ::Base> socket);

    // Removes the first entry named so, in table order, and stops its proxy
    // (unless a copy of the entry is still held elsewhere) or releases the
    // addresses of its bound socket. Logs
    // "Closing channel: <name>". Throws Exception("IPC", "channel '<name>' not found!").
    void CloseChannel(const std::string& name);

    // A copy taken under the table lock.
    TChannelTable GetChannelTable() const;

    // {"channels": [<id>, ...]} in table order, from a copy of the table.
    Serializer::Json ChannelsAsJson() const;
    // The same for a given table. Throws Exception("JSON",
    // "error in channels list serialization: <reason>").
    static void SerializeChannels(const TChannelTable& table, Serializer::Json& json);

protected:
    // Receives the DEBUG lines of channel creation and closing, outside the
    // table lock. The hub forwards them to its log; the table itself does
    // not log.
    virtual void LogChannelAction(const std::string& message);

private:
    // Draws UUIDs until one is not a key of channels_; call with
    // channelsMutex_ held.
    std::string NewChannelId() const;

    // Guarded by channelsMutex_. Proxies are started under the lock (so two
    // creations can never draw the same id) but stopped outside it.
    TChannelTable channels_;
    mutable std::mutex channelsMutex_;
};

}  // namespace Tarnweld::Core
