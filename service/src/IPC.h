#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Channels.h"
#include "tarnweld/ipc/Proxy.h"
#include "tarnweld/serializer/Json.h"

namespace Tarnweld::Core {

// One channel of the hub: a shared reference to its forwarding proxy. Copies
// share the proxy; the proxy stops and joins its thread when the last copy
// goes, so a caller that keeps a copy keeps the channel running after
// CloseChannel().
class ServiceChannel {
public:
    explicit ServiceChannel(std::shared_ptr<Socket::ZMQ::Channel::Proxy> proxy);
    virtual ~ServiceChannel() = default;

    ServiceChannel(const ServiceChannel&) = default;
    ServiceChannel& operator=(const ServiceChannel&) = default;
    ServiceChannel(ServiceChannel&&) = default;
    ServiceChannel& operator=(ServiceChannel&&) = default;

    const std::string& GetId() const { return proxy_->GetId(); }
    const std::shared_ptr<Socket::ZMQ::Channel::Proxy>& GetProxy() const { return proxy_; }

private:
    std::shared_ptr<Socket::ZMQ::Channel::Proxy> proxy_;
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
// "ipc://@/tarnweld/N" (second end). Names are not unique keys: creating a
// name twice gives two entries, and the second proxy fails to bind and ends
// (it reports on standard error); messages towards it are lost.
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

    // Removes the first entry named so, in table order, and stops its proxy
    // (unless a copy of the entry is still held elsewhere). Logs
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
