/*
 * Translates between wire text and packet structs for the two layered protocols: Engine.IO
 * outside, Socket.IO inside an Engine.IO message. Decoding is strict and throws Exception on
 * malformed text, while encoding writes the fields as given, without checks. JSON payloads stay as
 * text in the packet; decoding parses them just to validate their shape. The functions share no
 * state.
 */
#include "tarnweld/transport/socketio/Packet.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace Transport {
namespace SocketIO {

namespace {

constexpr const char* kSource = "SocketIO";
// More attachments than this is not a packet of any sane peer.
constexpr unsigned kMaxAttachments = 1000;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsValidPayload(EPacketType type, const rapidjson::Document& payload)
{
    switch (type) {
    case EPacketType::CONNECT:
        return payload.IsObject();
    case EPacketType::DISCONNECT:
        // Reached just when text follows the header, so a bare DISCONNECT still passes.
        return false;  // takes no payload at all
    case EPacketType::CONNECT_ERROR:
        return payload.IsObject() || payload.IsString();
    case EPacketType::EVENT:
    case EPacketType::BINARY_EVENT:
        return payload.IsArray() && !payload.Empty() && (payload[0].IsString() || payload[0].IsNumber());
    case EPacketType::ACK:
    case EPacketType::BINARY_ACK:
        return payload.IsArray();
    }
    return false;
}

bool NeedsPayload(EPacketType type)
{
    return type == EPacketType::EVENT || type == EPacketType::BINARY_EVENT || type == EPacketType::ACK ||
           type == EPacketType::BINARY_ACK;
}

}  // namespace

SEnginePacket DecodeEnginePacket(const std::string& text)
{
    if (text.empty()) {
        throw Exception(kSource, "empty Engine.IO packet");
    }
    if (text[0] < '0' || text[0] > '6') {
        throw Exception(kSource, "unknown Engine.IO packet type '" + text.substr(0, 1) + "'");
    }
    // The enum's values are the digit characters themselves, so no '0' is subtracted here, unlike
    // in DecodePacket.
    return SEnginePacket{static_cast<EEngineType>(text[0]), text.substr(1)};
}

std::string EncodeEnginePacket(const SEnginePacket& packet)
{
    return static_cast<char>(packet.type) + packet.data;
}

// Reads the fields in wire order, with at marking the next unread character: type, attachment
// count, namespace, acknowledgement id, payload. For 51-/chat,7["x"] that gives type 5, 1
// attachment, /chat, id 7 and ["x"].
SPacket DecodePacket(const std::string& text)
{
    if (text.empty()) {
        throw Exception(kSource, "empty Socket.IO packet");
    }
    if (text[0] < '0' || text[0] > '6') {
        throw Exception(kSource, "unknown Socket.IO packet type '" + text.substr(0, 1) + "'");
    }
    SPacket packet;
    packet.type = static_cast<EPacketType>(text[0] - '0');
    std::size_t at = 1;

    if (packet.type == EPacketType::BINARY_EVENT || packet.type == EPacketType::BINARY_ACK) {
        const std::size_t start = at;
        while (at < text.size() && IsDigit(text[at])) {
            ++at;
        }
        // Four digits are enough for kMaxAttachments and keep std::stoul from overflowing; 1001 to
        // 9999 pass here and fail the check below.
        if (at == start || at >= text.size() || text[at] != '-' || at - start > 4) {
            throw Exception(kSource, "bad attachment count in binary packet");
        }
        packet.attachments = static_cast<unsigned>(std::stoul(text.substr(start, at - start)));
        if (packet.attachments > kMaxAttachments) {
            throw Exception(kSource, "too many attachments: " + std::to_string(packet.attachments));
        }
        ++at;  // the '-'
    }

    if (at < text.size() && text[at] == '/') {
        const std::size_t comma = text.find(',', at);
        // Without a comma the namespace takes the rest of the text, so 0/chat has neither id nor
        // payload.
        const std::size_t end = comma == std::string::npos ? text.size() : comma;
        packet.nsp = text.substr(at, end - at);
        at = comma == std::string::npos ? text.size() : comma + 1;
    }

    // Digits here can't belong to a valid payload, which starts with a bracket, brace or quote:
    // 213["a"] is type 2 with id 13.
    if (at < text.size() && IsDigit(text[at])) {
        const std::size_t start = at;
        while (at < text.size() && IsDigit(text[at])) {
            ++at;
        }
        // Fifteen digits always fit in 64 bits, so std::stoull can't throw its own exception
        // before the kMaxAckId check.
        if (at - start > 15) {
            throw Exception(kSource, "acknowledgement id too long");
        }
        const std::uint64_t id = std::stoull(text.substr(start, at - start));
        if (id > kMaxAckId) {
            throw Exception(kSource, "acknowledgement id too large");
        }
        packet.ackId = id;
    }

    if (at < text.size()) {
        packet.payload = text.substr(at);
        rapidjson::Document payload;
        payload.Parse(packet.payload.c_str(), packet.payload.size());
        if (payload.HasParseError()) {
            throw Exception(
                kSource, std::string("payload is not JSON: ") + rapidjson::GetParseError_En(payload.GetParseError()));
        }
        if (!IsValidPayload(packet.type, payload)) {
            throw Exception(kSource,
                            "invalid payload for packet type " + std::to_string(static_cast<int>(packet.type)));
        }
    } else if (NeedsPayload(packet.type)) {
        throw Exception(kSource, "packet type " + std::to_string(static_cast<int>(packet.type)) + " without payload");
    }
    return packet;
}

// Must write the fields in the order DecodePacket reads them. The payload is appended unchecked,
// so the caller has to supply valid JSON of the right shape.
std::string EncodePacket(const SPacket& packet)
{
    std::string text(1, static_cast<char>('0' + static_cast<int>(packet.type)));
    if (packet.type == EPacketType::BINARY_EVENT || packet.type == EPacketType::BINARY_ACK) {
        text += std::to_string(packet.attachments) + "-";
    }
    // The root namespace is left implicit; any other needs the comma to separate it from the id or
    // payload.
    if (!packet.nsp.empty() && packet.nsp != "/") {
        text += packet.nsp + ",";
    }
    // Tests presence, not value, so id 0 is written too.
    if (packet.ackId) {
        text += std::to_string(*packet.ackId);
    }
    text += packet.payload;
    return text;
}

std::string ToJson(const rapidjson::Value& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace SocketIO
}  // namespace Transport
}  // namespace Tarnweld
