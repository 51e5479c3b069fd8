/*
 * Moves events between their in-memory, binary and JSON forms, and offers the ways to send them.
 * Sending wraps the event in a ProtocolV1 message through the binary operator<<, while delayed
 * sending is handed to the timer service. Both reading operators first reset the target to
 * Event(), so input that does not fit leaves an empty event and not stale data.
 */
#include "tarnweld/core/Event.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tarnweld/core/EventTimerService.h"

namespace Tarnweld {

bool Event::IsInProtocol(Protocols::ProtocolV1& protocol)
{
    return protocol.CheckCurrentBufferType(kProtocolTypeName);
}

void Event::SendEvent(Socket::ZMQ::ISender& socket, TEventType type, const std::string& data)
{
    Protocols::ProtocolV1 message;
    message << Event(type, data);
    message.Send(socket);
}

bool Event::SendEventAndWait(Socket::ZMQ::IWaitFor& socket, TEventType type, const std::string& data)
{
    // The request must go out before the wait; a reply other than "OK" counts as failure.
    SendEvent(socket, type, data);
    return socket.WaitFor("OK");
}

void Event::SendEventAfter(const Socket::ZMQ::Path& path, unsigned long delayMs, TEventType type,
                           const std::string& data)
{
    EventTimerService::getInstance().SendEventAfter(path, delayMs, type, data);
}

std::string Event::ToJsonText() const
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("event_type");
    writer.Uint(type_);
    // Leaving out empty data loses nothing, because the JSON reader turns a missing "data" into an
    // empty string.
    if (!data_.empty()) {
        writer.Key("data");
        writer.String(data_.data(), static_cast<rapidjson::SizeType>(data_.size()));
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

Protocols::ProtocolV1& operator<<(Protocols::ProtocolV1& protocol, const Event& event)
{
    BinaryBuffer payload(BinaryBuffer::kDefaultCapacity);
    // Type first, then data: the binary reader relies on this order.
    payload.Append(static_cast<unsigned int>(event.GetEventType()));
    payload.Append(event.GetData());
    protocol.AppendBinaryBuffer(Event::kProtocolTypeName, payload);
    return protocol;
}

Protocols::ProtocolV1& operator>>(Protocols::ProtocolV1& protocol, Event& event)
{
    event = Event();
    if (!Event::IsInProtocol(protocol)) {
        return protocol;
    }
    BinaryBuffer payload = protocol.GetNexBinaryBuffer();
    // Read in separate statements because the order of constructor arguments is unspecified, and
    // swapped reads would misinterpret the buffer.
    const auto type = static_cast<TEventType>(payload.GetUint32(true));
    const std::string data = payload.GetString(true);
    event = Event(type, data);
    return protocol;
}

Serializer::Json& operator<<(Serializer::Json& json, const Event& event)
{
    json.Deserialize(event.ToJsonText());
    return json;
}

Serializer::Json& operator>>(Serializer::Json& json, Event& event)
{
    event = Event();
    if (!json.IsValid()) {
        return json;
    }
    const rapidjson::Document& root = json.GetDocument();
    const auto type = root.FindMember("event_type");
    // A negative number, a fraction or a string here yields Event(), while an unknown unsigned
    // number such as 7 is kept as the type.
    if (type == root.MemberEnd() || !type->value.IsUint()) {
        return json;
    }
    std::string data;
    const auto dataMember = root.FindMember("data");
    if (dataMember != root.MemberEnd() && dataMember->value.IsString()) {
        data.assign(dataMember->value.GetString(), dataMember->value.GetStringLength());
    }
    event = Event(static_cast<TEventType>(type->value.GetUint()), data);
    return json;
}

std::ostream& operator<<(std::ostream& stream, const Event& event)
{
    return stream << "Event:\t" << event.ToJsonText();
}

}  // namespace Tarnweld
