/*
 * Keeps the table of message channels, keyed by a generated id, and serves it as copies and as
 * JSON. A channel is either a proxy between an inproc and an ipc address or a single socket bound
 * to both. Creating, closing and reading the table take channelsMutex_, while binding and
 * releasing addresses happen outside it. Callers get copies of entries, which share the underlying
 * proxy or socket with the table.
 */
#include "IPC.h"

#include <uuid/uuid.h>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <rapidjson/document.h>

#include "tarnweld/base/Exception.h"
#include "tarnweld/ipc/Path.h"

namespace Tarnweld::Core {

BoundChannel::BoundChannel(std::shared_ptr<Socket::ZMQ::Base> socket, std::string inproc, std::string ipc)
    : socket_(std::move(socket)), inproc_(std::move(inproc)), ipc_(std::move(ipc))
{
}

// A failed unbind of the inproc address is ignored; only an ipc address that stays taken is
// reported.
void BoundChannel::Release()
{
    (void)socket_->Unbind(inproc_);
    if (!socket_->Unbind(ipc_)) {
        throw Exception("IPC", ipc_ + " not released in time");
    }
}

// The id is read from the proxy before the pointer is moved away. Members are initialized in
// declaration order, so id_ has to be declared ahead of proxy_.
ServiceChannel::ServiceChannel(std::shared_ptr<Socket::ZMQ::Channel::Proxy> proxy)
    : id_(proxy->GetId()), proxy_(std::move(proxy))
{
}

ServiceChannel::ServiceChannel(std::string id, std::shared_ptr<BoundChannel> bound)
    : id_(std::move(id)), bound_(std::move(bound))
{
}

IPC::IPC()
{
    channels_.max_load_factor(1.0f);
}

IPC::~IPC() = default;

SChannelEntry IPC::CreateChannel(const Channels::SChannelDefinition& definition)
{
    return CreateChannel(definition.name, definition.firstType, definition.secondType);
}

SChannelEntry IPC::CreateChannel(const std::string& name, int firstType, int secondType)
{
    const Socket::ZMQ::PathInproc inproc(name, true);
    const Socket::ZMQ::PathIpc ipc(Channels::IpcPath(name), true);
    std::optional<SChannelEntry> created;
    {
        // One lock spans choosing the id and inserting it, so the id is still unused when it goes
        // into the table.
        std::lock_guard<std::mutex> lock(channelsMutex_);
        const std::string id = NewChannelId();
        auto proxy = std::make_shared<Socket::ZMQ::Channel::Proxy>(
            Socket::ZMQ::Channel::ChannelProxyEndSocket{inproc.GetAddress(), inproc.BindToAddress(), firstType},
            Socket::ZMQ::Channel::ChannelProxyEndSocket{ipc.GetAddress(), ipc.BindToAddress(), secondType}, id);
        auto inserted = channels_.emplace(id, SChannelEntry{name, ServiceChannel(std::move(proxy))});
        // The entry is copied under the lock, because another thread may erase it as soon as the
        // lock is gone.
        created = inserted.first->second;
    }
    LogChannelAction("Creating channel: " + created->channel.GetId() + " [ " + name + " ]");
    return *created;
}

// Binds the inproc address only: the socket is expected to arrive bound to the ipc one, which both
// the failure path here and a later Release() unbind.
SChannelEntry IPC::AddBoundChannel(const std::string& name, std::shared_ptr<Socket::ZMQ::Base> socket)
{
    const std::string inproc = Channels::InprocEndpoint(name);
    const std::string ipc = Channels::IpcEndpoint(name);
    try {
        socket->Bind(inproc);
    } catch (...) {
        (void)socket->Unbind(ipc);
        throw;
    }
    std::optional<SChannelEntry> created;
    {
        std::lock_guard<std::mutex> lock(channelsMutex_);
        const std::string id = NewChannelId();
        auto bound = std::make_shared<BoundChannel>(std::move(socket), inproc, ipc);
        auto inserted = channels_.emplace(id, SChannelEntry{name, ServiceChannel(id, std::move(bound))});
        created = inserted.first->second;
    }
    LogChannelAction("Creating channel: " + created->channel.GetId() + " [ " + name + " ]");
    return *created;
}

// Looks the channel up by name although the table is keyed by id. Creation does not check names,
// so of several channels with the same name one is closed per call, whichever the iteration meets
// first.
void IPC::CloseChannel(const std::string& name)
{
    // A unique_ptr rather than std::optional: GCC's -O2 flow analysis reports
    // the optional's shared_ptr members as maybe-uninitialized.
    std::unique_ptr<ServiceChannel> closing;
    {
        std::lock_guard<std::mutex> lock(channelsMutex_);
        for (auto it = channels_.begin(); it != channels_.end(); ++it) {
            if (it->second.name == name) {
                // The channel is moved out before the erase, so that it outlives its entry and can
                // be released without the lock.
                closing = std::make_unique<ServiceChannel>(std::move(it->second.channel));
                channels_.erase(it);
                break;
            }
        }
    }
    if (!closing) {
        throw Exception("IPC", "channel '" + name + "' not found!");
    }
    // Releasing the addresses takes a moment; other threads may use the table meanwhile.
    if (const auto& bound = closing->GetBound()) {
        // If this throws, the channel has already left the table, and unwinding drops the
        // reference held here.
        bound->Release();
    }
    // Drops only this reference; a caller still holding a copied entry keeps the proxy or socket
    // alive.
    closing.reset();
    LogChannelAction("Closing channel: " + name);
}

IPC::TChannelTable IPC::GetChannelTable() const
{
    std::lock_guard<std::mutex> lock(channelsMutex_);
    return channels_;
}

Serializer::Json IPC::ChannelsAsJson() const
{
    Serializer::Json json;
    // Works on a snapshot, so the table is not locked while the JSON is built.
    SerializeChannels(GetChannelTable(), json);
    return json;
}

void IPC::SerializeChannels(const TChannelTable& table, Serializer::Json& json)
{
    try {
        rapidjson::Document& document = json.GetDocument();
        rapidjson::Document::AllocatorType& allocator = document.GetAllocator();
        rapidjson::Value ids(rapidjson::kArrayType);
        for (const auto& [id, entry] : table) {
            (void)entry;
            // Passing the allocator copies the id's text into the document. The snapshot from
            // ChannelsAsJson dies before the JSON is returned, so a mere pointer to the id would
            // dangle.
            ids.PushBack(rapidjson::Value(id.c_str(), static_cast<rapidjson::SizeType>(id.size()), allocator),
                         allocator);
        }
        // Whatever the document held is replaced; an empty table gives {"channels":[]}.
        document.SetObject();
        document.AddMember("channels", ids, allocator);
    } catch (const std::exception& error) {
        throw Exception("JSON", std::string("error in channels list serialization: ") + error.what());
    }
}

void IPC::LogChannelAction(const std::string& message)
{
    (void)message;
}

// Reads channels_ without locking, so the caller must hold channelsMutex_.
std::string IPC::NewChannelId() const
{
    std::string id;
    do {
        uuid_t uuid;
        uuid_generate(uuid);
        // A UUID in text form has 36 characters, 32 hex digits and 4 hyphens, and uuid_unparse
        // adds a NUL. The assign below takes 36 and leaves the NUL out of the id.
        char text[37];
        uuid_unparse(uuid, text);
        id.assign(text, 36);
    } while (channels_.count(id) != 0);
    return id;
}

}  // namespace Tarnweld::Core
