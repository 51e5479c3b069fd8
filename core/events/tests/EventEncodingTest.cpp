/*
 * Pins down the stored forms of events: the binary items in a protocol frame, the JSON and text
 * forms of Event, and the JSON payloads of ServiceEvent and DeviceEvent. Expected frames are put
 * together by hand from Bytes and U32, so a change of the wire form shows even if writer and
 * reader change alike. Tests with damaged or odd input start from recognisable old values, which
 * tells a reset from a value left alone.
 */
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/DeviceEvent.h"
#include "tarnweld/core/Event.h"
#include "tarnweld/core/ServiceEvent.h"

namespace Tarnweld {
namespace {

bool HostIsBigEndian()
{
    const std::uint32_t probe = 0x01020304;
    unsigned char first = 0;
    // Copies the byte at the lowest address: 0x01 on a big-endian host, 0x04 on a little-endian
    // one.
    std::memcpy(&first, &probe, 1);
    return first == 0x01;
}

// Four bytes of a 32-bit number, given most significant first, in the order
// the host stores them: the wire form is host order.
std::string U32(unsigned char b0, unsigned char b1, unsigned char b2, unsigned char b3)
{
    const char big[] = {static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3)};
    const char little[] = {big[3], big[2], big[1], big[0]};
    // The length is given because the arrays have no terminator and often hold zero bytes. U32(0,
    // 0, 0, 12) yields 00 00 00 0C on a big-endian host and 0C 00 00 00 on a little-endian one.
    return HostIsBigEndian() ? std::string(big, 4) : std::string(little, 4);
}

std::string Bytes(std::initializer_list<unsigned char> bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Items open with a tag byte: 0x05 is followed by a four-byte number, 0x01 by the length and bytes
// of a nested payload, 0x02 by the length and bytes of a string.
const std::string kHeader = Bytes({0x05}) + U32(0x00, 0x50, 0x56, 0x31);
const std::string kEventTypeId = Bytes({0x05}) + U32(0x25, 0x06, 0x3F, 0x98);
const std::string kDeviceTypeId = Bytes({0x05}) + U32(0x17, 0x94, 0xFA, 0xCF);

TEST(EventProtocol, GoldenBytesOfOneEvent)
{
    Protocols::ProtocolV1 message;
    message << Event(EVENT_TYPE_DEVICE, "ab");

    // The 12 is the sum of the inner items: 5 bytes for the type (tag and number) and 7 for the
    // data (tag, length and "ab").
    const std::string expected = kHeader + kEventTypeId + Bytes({0x01}) +
                                 U32(0, 0, 0, 12) +                       // nested payload, 12 bytes
                                 Bytes({0x05}) + U32(0, 0, 0, 2) +        // type 2
                                 Bytes({0x02}) + U32(0, 0, 0, 2) + "ab";  // data
    EXPECT_EQ(static_cast<std::string>(message), expected);
}

TEST(EventProtocol, RoundTripOfSeveralEventsBesideOtherItems)
{
    Protocols::ProtocolV1 message;
    message << Event(EVENT_TYPE_SERVICE, "{\"service_event\":1}");
    BinaryBuffer device;
    device.Append(std::string("not an event"));
    message.AppendBinaryBuffer("CTarnweldCoreDevice", device);
    // The largest 32-bit type and data that starts with a zero byte show that neither is narrowed
    // or cut. The length 2 is needed, since a plain literal would end at the zero.
    message << Event(static_cast<TEventType>(0xFFFFFFFFu), std::string("\0x", 2));

    Protocols::ProtocolV1 received;
    static_cast<BinaryBuffer&>(received) = static_cast<std::string>(message);
    // Events are looked for at the read position, so the header has to be consumed first.
    received.GetUint32(true);  // header

    Event event(EVENT_TYPE_DEVICE, "stale");
    received >> event;
    EXPECT_EQ(event.GetEventType(), EVENT_TYPE_SERVICE);
    EXPECT_EQ(event.GetData(), "{\"service_event\":1}");

    // A device item is not read and not passed.
    received >> event;
    // The old service event is cleared even though nothing was read, so a caller cannot take it
    // for a new one.
    EXPECT_EQ(event.GetEventType(), EVENT_TYPE_NONE);
    EXPECT_EQ(event.GetData(), "");
    EXPECT_FALSE(Event::IsInProtocol(received));
    // Steps over the whole device item, type id and payload together; the next event is visible
    // only after that.
    received.GetNexBinaryBuffer();

    ASSERT_TRUE(Event::IsInProtocol(received));
    received >> event;
    EXPECT_EQ(event.GetEventType(), static_cast<TEventType>(0xFFFFFFFFu));
    EXPECT_EQ(event.GetData(), std::string("\0x", 2));
    EXPECT_TRUE(received.IsEnd());
}

// Event items whose insides are damaged: the event reads as far as it is
// intact, nothing is read beyond the frame.
TEST(EventProtocol, DamagedItemsGiveNeutralValues)
{
    struct Case {
        const char* name;
        std::string items;  // after the header
        std::uint32_t type;
        std::string data;
        // Whether the read position reached the end of the frame. A bad length inside an intact
        // payload still gives true, because the outer payload was taken whole; an outer length
        // that exceeds the frame gives false.
        bool atEnd;
    };
    const std::vector<Case> cases = {
        {"payload with data before type",
         kEventTypeId + Bytes({0x01}) + U32(0, 0, 0, 7) + Bytes({0x02}) + U32(0, 0, 0, 2) + "ab", 0, "ab", true},
        {"payload with type only", kEventTypeId + Bytes({0x01}) + U32(0, 0, 0, 5) + Bytes({0x05}) + U32(0, 0, 0, 9), 9,
         "", true},
        {"data length beyond payload",
         kEventTypeId + Bytes({0x01}) + U32(0, 0, 0, 12) + Bytes({0x05}) + U32(0, 0, 0, 1) + Bytes({0x02}) +
             U32(0, 0, 0, 200) + "ab",
         1, "", true},
        {"payload length beyond frame", kEventTypeId + Bytes({0x01}) + U32(0xFF, 0xFF, 0xFF, 0xFF) + "abc", 0, "",
         false},
        {"type id without payload", kEventTypeId, 0, "", true},
        {"type id followed by a string", kEventTypeId + Bytes({0x02}) + U32(0, 0, 0, 1) + "x", 0, "", false},
        {"empty payload", kEventTypeId + Bytes({0x01}) + U32(0, 0, 0, 0), 0, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Protocols::ProtocolV1 message;
        static_cast<BinaryBuffer&>(message) = kHeader + c.items;
        message.GetUint32(true);
        Event event(EVENT_TYPE_SERVICE, "stale");
        message >> event;
        EXPECT_EQ(event.GetEventType(), c.type);
        EXPECT_EQ(event.GetData(), c.data);
        EXPECT_EQ(message.IsEnd(), c.atEnd);
        // Guards against a huge length such as 0xFFFFFFFF moving the position past the buffer.
        EXPECT_LE(message.GetOffset(), message.GetBufferSize());
    }
}

TEST(EventJson, TextAndJsonForms)
{
    struct Case {
        Event event;
        const char* json;
    };
    // Empty data leaves out the "data" member. A JSON payload is embedded as an escaped string,
    // not as an object, and 4000000000 shows that the type is written unsigned.
    const std::vector<Case> cases = {
        {Event(EVENT_TYPE_SERVICE), "{\"event_type\":1}"},
        {Event(EVENT_TYPE_DEVICE, "{\"device_event\":1,\"id\":[\"a\"]}"),
         "{\"event_type\":2,\"data\":\"{\\\"device_event\\\":1,\\\"id\\\":[\\\"a\\\"]}\"}"},
        {Event(static_cast<TEventType>(4000000000u), "line\nbreak"),
         "{\"event_type\":4000000000,\"data\":\"line\\nbreak\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Serializer::Json json;
        json << c.event;
        EXPECT_EQ(json.Serialize(), c.json);

        std::ostringstream text;
        text << c.event;
        EXPECT_EQ(text.str(), std::string("Event:\t") + c.json);

        Event back;
        json >> back;
        EXPECT_EQ(back.GetEventType(), c.event.GetEventType());
        EXPECT_EQ(back.GetData(), c.event.GetData());
    }
}

TEST(EventJson, ReadingOtherShapesGivesEmptyEvent)
{
    struct Case {
        const char* text;
        std::uint32_t type;
        const char* data;
    };
    // An unusable type empties the whole event, even beside valid data, while unusable data keeps
    // the type. 4294967296 is one more than a 32-bit type can hold.
    const std::vector<Case> cases = {
        {"{\"event_type\":-1,\"data\":\"x\"}", 0, ""},
        {"{\"event_type\":\"1\",\"data\":\"x\"}", 0, ""},
        {"{\"event_type\":1.5}", 0, ""},
        {"{\"event_type\":4294967296}", 0, ""},
        {"{\"data\":\"x\"}", 0, ""},
        {"{\"event_type\":2,\"data\":5}", 2, ""},
        {"{\"event_type\":2,\"data\":{\"a\":1}}", 2, ""},
        {"[{\"event_type\":2}]", 0, ""},
        {"7", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Serializer::Json json;
        json.Deserialize(c.text);
        Event event(EVENT_TYPE_SERVICE, "stale");
        json >> event;
        EXPECT_EQ(event.GetEventType(), c.type);
        EXPECT_EQ(event.GetData(), c.data);
    }
}

TEST(PayloadEncoding, ExactTexts)
{
    const Event service = ServiceEvent(ServiceEvent::kServiceStop).Encode();
    EXPECT_EQ(service.GetEventType(), EVENT_TYPE_SERVICE);
    EXPECT_EQ(service.GetData(), "{\"service_event\":2}");

    const Event negative = ServiceEvent(-3).Encode();
    EXPECT_EQ(negative.GetData(), "{\"service_event\":-3}");

    const Event device = DeviceEvent(DeviceEvent::kDevicesLost, {"a", "b\"c"}).Encode();
    EXPECT_EQ(device.GetEventType(), EVENT_TYPE_DEVICE);
    EXPECT_EQ(device.GetData(), "{\"device_event\":3,\"id\":[\"a\",\"b\\\"c\"]}");

    // Unlike the empty "data" of an Event, an empty id list is still written.
    EXPECT_EQ(DeviceEvent().Encode().GetData(), "{\"device_event\":0,\"id\":[]}");
}

TEST(PayloadEncoding, DecodeRoundTripAppendsIds)
{
    ServiceEvent service;
    service.Decode(ServiceEvent(ServiceEvent::kServiceStop).Encode());
    EXPECT_EQ(service.GetValue(), ServiceEvent::kServiceStop);

    // Decode replaces the value but adds to the ids already there, so reusing a DeviceEvent
    // collects ids from several payloads.
    DeviceEvent device(0, {"x"});
    device.Decode(DeviceEvent(DeviceEvent::kDevicesLost, {"a", "b"}).Encode());
    EXPECT_EQ(device.GetValue(), DeviceEvent::kDevicesLost);
    EXPECT_EQ(device.GetIds(), (std::vector<std::string>{"x", "a", "b"}));
    EXPECT_EQ(device.GetSkippedIdCount(), 0u);
}

// Payloads as they might arrive from a faulty or hostile peer. Decoding starts
// from service value 9 and device value 9 with id "x", so "unchanged" shows.
TEST(PayloadDecoding, BadPayloads)
{
    struct Case {
        const char* data;
        bool throws;
        std::int32_t serviceValue;
        std::uint32_t deviceValue;
        std::vector<std::string> ids;
        std::size_t skipped;
    };
    const std::vector<std::string> x = {"x"};
    // The service value must fit a signed 32-bit number; the device value may also use the
    // unsigned range. So 3000000000 changes only the device value, -1 becomes 0xFFFFFFFF there,
    // and 4294967296 fits neither. In the mixed id list two of seven elements are strings, which
    // leaves 5 skipped.
    const std::vector<Case> cases = {
        {"", true, 9, 9, x, 0},
        {"not json", true, 9, 9, x, 0},
        {"{\"service_event\":2", true, 9, 9, x, 0},
        {"{\"device_event\":2,\"id\":[\"a\"]} trailing", true, 9, 9, x, 0},
        {"[1,2]", false, 9, 9, x, 0},
        {"5", false, 9, 9, x, 0},
        {"null", false, 9, 9, x, 0},
        {"{}", false, 9, 9, x, 0},
        {"{\"service_event\":\"2\",\"device_event\":\"2\"}", false, 9, 9, x, 0},
        {"{\"service_event\":2.5,\"device_event\":2.5}", false, 9, 9, x, 0},
        {"{\"service_event\":4294967296,\"device_event\":4294967296}", false, 9, 9, x, 0},
        {"{\"service_event\":-1,\"device_event\":-1}", false, -1, 0xFFFFFFFFu, x, 0},
        {"{\"service_event\":3000000000,\"device_event\":3000000000}", false, 9, 3000000000u, x, 0},
        {"{\"id\":\"a\"}", false, 9, 9, x, 0},
        {"{\"id\":{\"0\":\"a\"}}", false, 9, 9, x, 0},
        {"{\"device_event\":1,\"id\":[\"a\",1,null,{\"b\":\"c\"},[\"d\"],true,\"e\"]}",
         false,
         9,
         1,
         {"x", "a", "e"},
         5},
        {"{\"device_event\":2,\"id\":[\"\",\"a\\u0000b\"]}", false, 9, 2, {"x", "", std::string("a\0b", 3)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        // One event serves both decoders; ServiceEvent::Decode reads the data without looking at
        // the type.
        const Event event(EVENT_TYPE_DEVICE, c.data);
        ServiceEvent service(9);
        DeviceEvent device(9, x);
        if (c.throws) {
            EXPECT_THROW(service.Decode(event), Exception);
            EXPECT_THROW(device.Decode(event), Exception);
        } else {
            EXPECT_NO_THROW(service.Decode(event));
            EXPECT_NO_THROW(device.Decode(event));
        }
        // Checked after a throw as well: a payload that fails to parse must leave both objects as
        // they were.
        EXPECT_EQ(service.GetValue(), c.serviceValue);
        EXPECT_EQ(device.GetValue(), c.deviceValue);
        EXPECT_EQ(device.GetIds(), c.ids);
        EXPECT_EQ(device.GetSkippedIdCount(), c.skipped);
    }
}

}  // namespace
}  // namespace Tarnweld
