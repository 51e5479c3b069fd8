/*
 * Converts an application message to and from a ProtocolV1 item and a JSON object, and sends the
 * former over a socket. Both readers first reset the message, so input they don't accept leaves an
 * empty text and not the previous one.
 */
#include "tarnweld/core/AppMessage.h"

#include <rapidjson/document.h>

namespace Tarnweld {
namespace App {

namespace {
// A starting size and not a limit: a text of 2000 characters makes the round trip too.
constexpr unsigned kPayloadCapacity = 512;
}  // namespace

bool AppMessage::IsInProtocol(Protocols::ProtocolV1& protocol)
{
    return protocol.CheckCurrentBufferType(kProtocolTypeName);
}

void AppMessage::SendAppMessage(Socket::ZMQ::ISender& socket, const std::string& data)
{
    Protocols::ProtocolV1 message;
    message << AppMessage(data);
    message.Send(socket);
}

bool AppMessage::SendAppMessageAndWait(Socket::ZMQ::IWaitFor& socket, const std::string& data)
{
    SendAppMessage(socket, data);
    return socket.WaitFor("OK");
}

Protocols::ProtocolV1& operator<<(Protocols::ProtocolV1& protocol, const AppMessage& message)
{
    BinaryBuffer payload(kPayloadCapacity);
    payload.Append(message.GetData());
    protocol.AppendBinaryBuffer(AppMessage::kProtocolTypeName, payload);
    return protocol;
}

Protocols::ProtocolV1& operator>>(Protocols::ProtocolV1& protocol, AppMessage& message)
{
    message = AppMessage();
    // Checked before anything is read, so another type of item stays in place for its own reader.
    if (!AppMessage::IsInProtocol(protocol)) {
        return protocol;
    }
    BinaryBuffer payload = protocol.GetNexBinaryBuffer();
    message.data_ = payload.GetString(true);
    return protocol;
}

Serializer::Json& operator<<(Serializer::Json& json, const AppMessage& message)
{
    rapidjson::Document& document = json.GetDocument();
    document.SetObject();
    rapidjson::Value data;
    // The explicit length keeps zero bytes inside the text, and the allocator makes the document
    // own a copy that outlives the message.
    data.SetString(message.GetData().data(), static_cast<rapidjson::SizeType>(message.GetData().size()),
                   document.GetAllocator());
    document.AddMember("data", data, document.GetAllocator());
    return json;
}

Serializer::Json& operator>>(Serializer::Json& json, AppMessage& message)
{
    message = AppMessage();
    if (!json.IsValid()) {
        return json;
    }
    const rapidjson::Document& root = json.GetDocument();
    // FindMember() may only be called on an object, so an array or a plain value has to leave
    // here.
    if (!root.IsObject()) {
        return json;
    }
    const auto data = root.FindMember("data");
    if (data != root.MemberEnd() && data->value.IsString()) {
        message.data_.assign(data->value.GetString(), data->value.GetStringLength());
    }
    return json;
}

std::ostream& operator<<(std::ostream& stream, const AppMessage& message)
{
    return stream << "Application message: " << message.GetData();
}

}  // namespace App
}  // namespace Tarnweld
