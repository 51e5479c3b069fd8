#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <rapidjson/document.h>

namespace Tarnweld {
namespace Transport {
namespace SocketIO {

// Engine.IO (protocol 4) packet types. Over a WebSocket one frame carries one
// packet: the type digit followed by its data.
enum class EEngineType : char {
    OPEN = '0',
    CLOSE = '1',
    PING = '2',
    PONG = '3',
    MESSAGE = '4',
    UPGRADE = '5',
    NOOP = '6',
};

struct SEnginePacket {
    EEngineType type = EEngineType::NOOP;
    std::string data;
};

// Socket.IO (protocol 5) packet types, carried in Engine.IO MESSAGE packets.
enum class EPacketType : int {
    CONNECT = 0,
    DISCONNECT = 1,
    EVENT = 2,
    ACK = 3,
    CONNECT_ERROR = 4,
    BINARY_EVENT = 5,
    BINARY_ACK = 6,
};

// One Socket.IO packet. The payload is kept as JSON text; an empty text means
// no payload. Binary types carry an attachment count, whose attachments
// would follow in frames of their own.
struct SPacket {
    EPacketType type = EPacketType::EVENT;
    std::string nsp = "/";
    std::optional<std::uint64_t> ackId;
    unsigned attachments = 0;
    std::string payload;
};

// Decoding failures throw Exception("SocketIO", <reason>); nothing is
// assumed about text that comes from the network.
SEnginePacket DecodeEnginePacket(const std::string& text);
std::string EncodeEnginePacket(const SEnginePacket& packet);

// Validates the payload against the packet type as the reference server
// does: CONNECT takes an object or nothing, DISCONNECT nothing, CONNECT_ERROR
// an object or a string, EVENT a non-empty array led by a string or number
// name, ACK an array.
SPacket DecodePacket(const std::string& text);
std::string EncodePacket(const SPacket& packet);

// The JSON text of a value, compact.
std::string ToJson(const rapidjson::Value& value);

// Upper bound of an acknowledgement id; a longer number is a bad packet.
constexpr std::uint64_t kMaxAckId = 0xFFFFFFFFFFFFULL;

}  // namespace SocketIO
}  // namespace Transport
}  // namespace Tarnweld
