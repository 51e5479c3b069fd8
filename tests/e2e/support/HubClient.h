#pragma once

// Talking to a running hub as another process would: plain libzmq sockets on
// the hub's IPC ends, and ProtocolV1 frames built and read here byte by byte,
// independently of the hub's own encoder.

#include <zmq.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarnweld/core/Channels.h"

namespace Tarnweld::Testing {

inline std::string HubEndpoint(const std::string& channel)
{
    return Core::Channels::IpcEndpoint(Core::Channels::kPrefix + channel);
}

// One libzmq socket of the test's own context.
class ZmqSocket {
public:
    ZmqSocket(int type, const std::string& endpoint) : socket_(zmq_socket(Context(), type))
    {
        const int linger = 0;
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
        if (type == ZMQ_SUB) {
            zmq_setsockopt(socket_, ZMQ_SUBSCRIBE, "", 0);
        }
        zmq_connect(socket_, endpoint.c_str());
    }
    ~ZmqSocket() { zmq_close(socket_); }
    ZmqSocket(const ZmqSocket&) = delete;
    ZmqSocket& operator=(const ZmqSocket&) = delete;

    bool Send(const std::string& frame, bool more = false)
    {
        return zmq_send(socket_, frame.data(), frame.size(), more ? ZMQ_SNDMORE : 0) >= 0;
    }

    // One frame, or nothing after the time-out.
    std::optional<std::string> Receive(std::chrono::milliseconds timeout)
    {
        const int ms = static_cast<int>(timeout.count());
        zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &ms, sizeof ms);
        zmq_msg_t message;
        zmq_msg_init(&message);
        std::optional<std::string> frame;
        if (zmq_msg_recv(&message, socket_, 0) >= 0) {
            frame.emplace(static_cast<const char*>(zmq_msg_data(&message)), zmq_msg_size(&message));
        }
        zmq_msg_close(&message);
        return frame;
    }

    void* Raw() const { return socket_; }

private:
    static void* Context()
    {
        static void* context = zmq_ctx_new();
        return context;
    }

    void* socket_;
};

// Sends one request on a fresh REQ socket and returns the answer.
inline std::optional<std::string> Ask(const std::string& channel, const std::vector<std::string>& frames,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    ZmqSocket request(ZMQ_REQ, HubEndpoint(channel));
    for (std::size_t index = 0; index < frames.size(); ++index) {
        request.Send(frames[index], index + 1 < frames.size());
    }
    return request.Receive(timeout);
}

// --- ProtocolV1 by hand ---------------------------------------------------
// Items are a tag byte and a value; numbers and lengths in the host's byte
// order (both ends run on one machine).

constexpr std::uint32_t kMagic = 0x00505631;         // "\0PV1"
constexpr std::uint32_t kDeviceTypeId = 395639503u;  // "CTarnweldCoreDevice"
constexpr std::uint32_t kEventTypeId = 621166488u;   // "CTarnweldCoreEvent"
constexpr unsigned char kTagNested = 1;
constexpr unsigned char kTagString = 2;
constexpr unsigned char kTagUint32 = 5;

inline std::string HostUint32(std::uint32_t value)
{
    std::string bytes;
    for (int index = 3; index >= 0; --index) {
        bytes.push_back(static_cast<char>((value >> (8 * index)) & 0xFF));
    }
    const std::uint16_t probe = 1;
    if (*reinterpret_cast<const unsigned char*>(&probe) == 1) {
        bytes.assign(bytes.rbegin(), bytes.rend());
    }
    return bytes;
}

inline std::uint32_t ReadHostUint32(const std::string& bytes, std::size_t at)
{
    std::uint32_t big = 0;
    std::uint32_t little = 0;
    for (int index = 0; index < 4; ++index) {
        const auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + index]));
        big = (big << 8) | byte;
        little |= byte << (8 * index);
    }
    const std::uint16_t probe = 1;
    return *reinterpret_cast<const unsigned char*>(&probe) == 1 ? little : big;
}

inline std::string Uint32Item(std::uint32_t value)
{
    return std::string(1, static_cast<char>(kTagUint32)) + HostUint32(value);
}

inline std::string LengthItem(unsigned char tag, const std::string& value)
{
    return std::string(1, static_cast<char>(tag)) + HostUint32(static_cast<std::uint32_t>(value.size())) + value;
}

inline std::string Header()
{
    return Uint32Item(kMagic);
}

// A typed item of a message: the type id, then the payload as a nested buffer.
inline std::string TypedItem(std::uint32_t typeId, const std::string& payload)
{
    return Uint32Item(typeId) + LengthItem(kTagNested, payload);
}

// A device with an id, both times and four empty property maps.
inline std::string BareDeviceItem(const std::string& id, std::uint32_t time = 1700000000u)
{
    std::string payload = LengthItem(kTagString, id) + Uint32Item(time) + Uint32Item(time);
    for (int map = 0; map < 4; ++map) {
        payload += Uint32Item(0);
    }
    return TypedItem(kDeviceTypeId, payload);
}

struct SWireEvent {
    std::uint32_t type = 0;
    std::string data;
};

// The events of one frame published on core/system; nothing when the frame
// is not a ProtocolV1 message of event items.
inline std::optional<std::vector<SWireEvent>> ParseEvents(const std::string& frame)
{
    std::size_t at = 0;
    const auto readUint32 = [&](std::uint32_t& value) {
        if (at + 5 > frame.size() || static_cast<unsigned char>(frame[at]) != kTagUint32) {
            return false;
        }
        value = ReadHostUint32(frame, at + 1);
        at += 5;
        return true;
    };
    const auto readLength = [&](unsigned char tag, std::string& value) {
        if (at + 5 > frame.size() || static_cast<unsigned char>(frame[at]) != tag) {
            return false;
        }
        const std::uint32_t length = ReadHostUint32(frame, at + 1);
        if (at + 5 + length > frame.size()) {
            return false;
        }
        value = frame.substr(at + 5, length);
        at += 5 + length;
        return true;
    };
    std::uint32_t magic = 0;
    if (!readUint32(magic) || magic != kMagic) {
        return std::nullopt;
    }
    std::vector<SWireEvent> events;
    while (at < frame.size()) {
        std::uint32_t typeId = 0;
        std::string payload;
        if (!readUint32(typeId) || typeId != kEventTypeId || !readLength(kTagNested, payload)) {
            return std::nullopt;
        }
        // The payload: the event type, then its data text.
        if (payload.size() < 10 || static_cast<unsigned char>(payload[0]) != kTagUint32 ||
            static_cast<unsigned char>(payload[5]) != kTagString) {
            return std::nullopt;
        }
        SWireEvent event;
        event.type = ReadHostUint32(payload, 1);
        const std::uint32_t length = ReadHostUint32(payload, 6);
        if (10 + length != payload.size()) {
            return std::nullopt;
        }
        event.data = payload.substr(10, length);
        events.push_back(event);
    }
    return events;
}

}  // namespace Tarnweld::Testing
