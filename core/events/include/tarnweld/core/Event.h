#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "tarnweld/ipc/Interfaces.h"
#include "tarnweld/ipc/Path.h"
#include "tarnweld/ipc/ProtocolV1.h"
#include "tarnweld/serializer/Json.h"

namespace Tarnweld {

// Kind of a system event; the number travels on the wire. Any 32-bit value can
// arrive, so code must not assume the named ones are the only ones.
enum TEventType : std::uint32_t {
    EVENT_TYPE_NONE = 0,
    EVENT_TYPE_SERVICE = 1,  // data: JSON of a ServiceEvent
    EVENT_TYPE_DEVICE = 2,   // data: JSON of a DeviceEvent
};

// A system notification: a type and a text payload (JSON for the known types).
class Event {
public:
    static constexpr const char* kProtocolTypeName = "CTarnweldCoreEvent";

    Event() = default;
    explicit Event(TEventType type) : type_(type) {}
    Event(TEventType type, const std::string& data) : type_(type), data_(data) {}

    TEventType GetEventType() const { return type_; }
    const std::string& GetData() const { return data_; }

    // True when the item at the read position is an event; does not move.
    static bool IsInProtocol(Protocols::ProtocolV1& protocol);

    // One ProtocolV1 message holding Event(type, data), sent as one frame.
    static void SendEvent(Socket::ZMQ::ISender& socket, TEventType type, const std::string& data);
    // SendEvent, then true when the peer answers "OK" before the socket's
    // receive time-out.
    static bool SendEventAndWait(Socket::ZMQ::IWaitFor& socket, TEventType type, const std::string& data);
    // Returns at once; the process-wide EventTimerService sends the event to
    // path after delayMs milliseconds. Safe to call from any thread.
    static void SendEventAfter(const Socket::ZMQ::Path& path, unsigned long delayMs, TEventType type,
                               const std::string& data);

    // The compact JSON text: "event_type", then "data" unless it is empty.
    std::string ToJsonText() const;

private:
    TEventType type_ = EVENT_TYPE_NONE;
    std::string data_;
};

// Appends one event item: a nested buffer holding the type (uint32) and the data (string).
Protocols::ProtocolV1& operator<<(Protocols::ProtocolV1& protocol, const Event& event);
// The event becomes Event(); when the current item is an event it is read and
// the position moves past it. Missing or mistyped fields inside read as 0 / "".
Protocols::ProtocolV1& operator>>(Protocols::ProtocolV1& protocol, Event& event);

// Replaces the document with the event's JSON object.
Serializer::Json& operator<<(Serializer::Json& json, const Event& event);
// Event() unless the root is an object with an unsigned "event_type".
Serializer::Json& operator>>(Serializer::Json& json, Event& event);

// "Event:\t" followed by the JSON text.
std::ostream& operator<<(std::ostream& stream, const Event& event);

// Typed view of an event's payload. Not for owning through this interface,
// hence the protected, non-virtual destructor.
class IEvent {
public:
    virtual void Decode(const Event& event) = 0;
    virtual Event Encode() const = 0;

protected:
    IEvent() = default;
    IEvent(const IEvent&) = default;
    IEvent& operator=(const IEvent&) = default;
    ~IEvent() = default;
};

}  // namespace Tarnweld
