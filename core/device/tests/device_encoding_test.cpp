/*
 * Checks how a Device is written to and read from ProtocolV1 messages and JSON. Both formats are
 * held against fixture files, so a change made alike to writer and reader still shows up, where a
 * plain round trip would pass. The ProtocolV1 tests go through Decode and Encode, or build a
 * payload by hand with counts and tags that do not match its records; the JSON tests read through
 * FromJson and write through Json or SerializeToJson.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Fixtures.h"
#include "tarnweld/base/BinaryBuffer.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/ipc/ProtocolV1.h"
#include "tarnweld/serializer/Json.h"

using DeviceFixtures::ReadItems;
using DeviceFixtures::ReadText;
using Tarnweld::BinaryBuffer;
using Tarnweld::Device;
using Tarnweld::DeviceProperty;
using Tarnweld::Protocols::ProtocolV1;
using Tarnweld::Serializer::Json;

namespace {

std::string Bytes(const BinaryBuffer& buffer)
{
    return static_cast<std::string>(buffer);
}

// A received message: the bytes, with the header already consumed.
ProtocolV1 Received(const std::string& bytes)
{
    ProtocolV1 message;
    static_cast<BinaryBuffer&>(message) = bytes;
    message.GetUint32(true);
    return message;
}

Device Decode(const std::string& bytes)
{
    ProtocolV1 message = Received(bytes);
    Device device;
    message >> device;
    return device;
}

std::string Encode(const Device& device)
{
    ProtocolV1 message;
    message << device;
    return Bytes(message);
}

// A message with one device item whose payload is built by the caller.
std::string DeviceMessage(const BinaryBuffer& payload)
{
    ProtocolV1 message;
    // The name must equal kDeviceItemType of the writer; under another name the reader would leave
    // the item unread and the device empty.
    message.AppendBinaryBuffer("CTarnweldCoreDevice", payload);
    return Bytes(message);
}

// Writes what operator>> reads ahead of the records: id, created 1, updated 2 and the four counts.
// The numbers are unsigned to match GetUint32. The caller appends the records, and the counts need
// not agree with them.
BinaryBuffer PayloadHead(const std::string& id, std::uint32_t attributes, std::uint32_t states, std::uint32_t commands,
                         std::uint32_t data)
{
    BinaryBuffer payload;
    payload.Append(id);
    payload.Append(1u);
    payload.Append(2u);
    for (unsigned count : {attributes, states, commands, data}) {
        payload.Append(count);
    }
    return payload;
}

Device FromJson(const std::string& text)
{
    Json json;
    json.Deserialize(text);
    // The id is set beforehand so that a read that leaves it alone shows up as "previous".
    Device device("previous");
    json >> device;
    return device;
}

// The compact text of one JSON value.
std::string ValueText(const rapidjson::Value& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

// Encoding the decoded device must give the fixture byte for byte, which fixes the order of fields
// and records as well as the item tags.
TEST(DeviceProtocolV1, GoldenBytesBothWays)
{
    const std::string golden = ReadItems("device.pv1.hex");
    const Device device = Decode(golden);
    EXPECT_EQ("reader1", device.GetId());
    EXPECT_EQ(1610612736u, device.GetTimeOfCreation());
    EXPECT_EQ(1610612752u, device.GetTimeOfUpdate());
    EXPECT_EQ("nfc_reader", device.GetType());
    EXPECT_EQ(21.5, device.GetState("temperature").GetProperty<double>());
    EXPECT_EQ("C", device.GetState("temperature").Unit());
    EXPECT_TRUE(device.GetCommand("set_led").GetProperty<bool>());
    EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 255}), device.GetData("uid").GetProperty<std::vector<std::uint8_t>>());
    EXPECT_EQ(golden, Encode(device));

    const std::string empty = ReadItems("device-empty.pv1.hex");
    const Device bare = Decode(empty);
    EXPECT_EQ("reader1", bare.GetId());
    EXPECT_EQ(1610612736u, bare.GetTimeOfCreation());
    EXPECT_EQ(1610612752u, bare.GetTimeOfUpdate());
    EXPECT_EQ(empty, Encode(bare));
}

TEST(DeviceProtocolV1, EveryValueTypeRoundTrips)
{
    // The integer states sit at the limits of their types, where a wrong width or sign would show.
    // The other three maps get one entry each under its own name, so a record read into the wrong
    // map is noticed.
    Device device("d");
    device.SetState("text", "hi", "x");
    // The zero byte would end the value early if it were handled as a C string; AppendValue passes
    // the size along with the pointer.
    device.SetState("bytes", std::vector<std::uint8_t>{0, 255});
    device.SetState("int32", std::numeric_limits<int>::min());
    device.SetState("uint32", std::numeric_limits<unsigned>::max(), "ms");
    device.SetState("int64", std::numeric_limits<long long>::min());
    device.SetState("uint64", std::numeric_limits<unsigned long long>::max());
    device.SetState("double", -0.125);
    device.SetState("bool", false);
    device.SetAttribute("a", 1);
    device.SetCommand("c", 2);
    device.SetData("d", 3);

    const Device decoded = Decode(Encode(device));
    ASSERT_EQ(device.States().Size(), decoded.States().Size());
    for (const auto& [name, property] : device.States()) {
        SCOPED_TRACE(name);
        const DeviceProperty got = decoded.GetState(name);
        EXPECT_EQ(property.Type(), got.Type());
        EXPECT_EQ(property.Unit(), got.Unit());
        // The value types differ from state to state, so values are compared as text.
        std::ostringstream want, have;
        want << property;
        have << got;
        EXPECT_EQ(want.str(), have.str());
    }
    EXPECT_EQ(1, decoded.GetAttribute("a").GetProperty<int>());
    EXPECT_EQ(2, decoded.GetCommand("c").GetProperty<int>());
    EXPECT_EQ(3, decoded.GetData("d").GetProperty<int>());
}

TEST(DeviceProtocolV1, NameOnlyRecordsAreAbsentAndTheRestStillDecodes)
{
    const Device device = Decode(ReadItems("device-name-only.pv1.hex"));
    EXPECT_EQ("r2", device.GetId());
    // A record that is only a name counts towards the number in the payload but is not stored, so
    // the map can end up smaller than its count.
    EXPECT_EQ(1u, device.States().Size());
    EXPECT_EQ(5, device.GetState("b").GetProperty<int>());
    EXPECT_EQ(7u, device.GetData("d").GetProperty<unsigned>());
    EXPECT_EQ("s", device.GetData("d").Unit());
}

TEST(DeviceProtocolV1, OtherItemsAreNotConsumed)
{
    ProtocolV1 message;
    BinaryBuffer payload;
    payload.Append(std::string("not a device"));
    message.AppendBinaryBuffer("CTarnweldCoreEvent", payload);
    message << Device("after");
    message.ResetGetOffset();
    message.GetUint32(true);

    // operator>> clears the id and the maps before it looks at the next item, but leaves the times
    // alone. That is why created is still 100 afterwards while the id and the state are gone.
    Device device = FromJson(R"({"id":"old","created":100,"updated":200})");
    device.SetState("s", 1);
    EXPECT_FALSE(Device::IsInProtocol(message));
    const std::size_t offset = message.GetOffset();
    message >> device;
    EXPECT_EQ(offset, message.GetOffset());
    EXPECT_EQ("", device.GetId());
    EXPECT_TRUE(device.States().Empty());
    EXPECT_EQ(100u, device.GetTimeOfCreation());

    // Takes the event item off, which makes the device item the next one.
    message.GetNexBinaryBuffer();
    EXPECT_TRUE(Device::IsInProtocol(message));
    message >> device;
    EXPECT_EQ("after", device.GetId());
    EXPECT_TRUE(message.IsEnd());
}

TEST(DeviceProtocolV1, HostileCountsAndTagsDoNotCostOrCrash)
{
    struct Case {
        const char* label;
        BinaryBuffer payload;
        std::size_t states;
    };
    std::vector<Case> cases;
    {
        // After the record "a" the buffer is at its end, so the second round of ReadRecords
        // returns false. The && chain then leaves commands and data unread, whatever their counts
        // say.
        BinaryBuffer p = PayloadHead("d", 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu);
        p.Append(std::string("a"));
        p.Append(static_cast<unsigned char>(DeviceProperty::INT32));
        p.Append(1);
        p.Append(std::string(""));
        cases.push_back({"huge counts, one record", p, 1});
    }
    {
        BinaryBuffer p = PayloadHead("d", 0, 0xFFFFFFFFu, 0, 0);
        // The name reads as empty and the type as 0 with the offset unmoved, so the first round
        // ends the reading and the text behind it is not searched for.
        p.Append(12345u);  // not a name: nothing in the record can be read
        p.Append(std::string("never read"));
        cases.push_back({"record that consumes nothing", p, 0});
    }
    {
        // Type 200 makes ReadValue return an empty any, and SkipNextItem(2) passes over 1.5 and
        // "unit", so the next name is "b". Without the skip, 1.5 would stand where a name belongs,
        // nothing would be consumed and "b" would be lost.
        BinaryBuffer p = PayloadHead("d", 0, 2, 0, 0);
        p.Append(std::string("odd"));
        p.Append(static_cast<unsigned char>(200));  // a type this reader does not know
        p.Append(1.5);
        p.Append(std::string("unit"));
        p.Append(std::string("b"));
        p.Append(static_cast<unsigned char>(DeviceProperty::BOOL));
        p.Append(true);
        p.Append(std::string(""));
        cases.push_back({"unknown type", p, 1});
    }
    {
        BinaryBuffer p = PayloadHead("d", 0, 1, 0, 0);
        p.Append(std::string("wrong tag"));
        p.Append(static_cast<unsigned char>(DeviceProperty::INT64));
        // GetInt64 gives the neutral 0 and leaves the text in place, so the next read takes it as
        // the unit. The state is therefore stored and counted.
        p.Append(std::string("a text where a number belongs"));
        cases.push_back({"value of the wrong tag", p, 1});
    }
    cases.push_back({"empty payload", BinaryBuffer(), 0});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Device device = Decode(DeviceMessage(c.payload));
        EXPECT_EQ(c.states, device.States().Size());
        EXPECT_TRUE(device.Commands().Empty());
    }
}

TEST(DeviceProtocolV1, EveryTruncationDecodesToSomethingNeutral)
{
    const std::string golden = ReadItems("device.pv1.hex");
    // The first five bytes are the header, a tag and a 32-bit number. Cutting starts behind it, so
    // the device item goes from missing entirely to lacking its last byte.
    for (std::size_t size = 5; size < golden.size(); ++size) {
        const Device device = Decode(golden.substr(0, size));
        // The nested payload is incomplete, so the whole item is absent.
        EXPECT_EQ("", device.GetId()) << size;
    }
}

TEST(DeviceProtocolV1, AValueOfTheWrongNativeTypeIsReported)
{
    Device device("d");
    // A short is reported as INT32 but stays a short inside, so GetProperty<int> in AppendValue
    // throws and the exception leaves through operator<<.
    device.SetState("narrow", static_cast<short>(1));
    EXPECT_THROW(Encode(device), Tarnweld::Exception);
}

TEST(DeviceJson, GoldenTexts)
{
    EXPECT_EQ(ReadText("device.json"), Decode(ReadItems("device.pv1.hex")).SerializeToJson());
    EXPECT_EQ(ReadText("device-empty.json"), Decode(ReadItems("device-empty.pv1.hex")).SerializeToJson());

    std::ostringstream stream;
    stream << Decode(ReadItems("device-empty.pv1.hex"));
    EXPECT_EQ(ReadText("device-empty.json"), stream.str());
}

TEST(DeviceJson, ValueForms)
{
    // The texts pin the number format: 1.0 keeps its ".0", so a whole double stays distinct from
    // an integer, and the largest 64-bit number keeps all 20 digits, which a detour through double
    // would round.
    const struct {
        DeviceProperty property;
        const char* value;
    } cases[] = {
        {DeviceProperty(-5, ""), "-5"},
        {DeviceProperty(4000000000u, ""), "4000000000"},
        {DeviceProperty(-5000000000LL, ""), "-5000000000"},
        {DeviceProperty(std::numeric_limits<unsigned long long>::max(), ""), "18446744073709551615"},
        {DeviceProperty(1.0, ""), "1.0"},
        {DeviceProperty(0.0, ""), "0.0"},
        {DeviceProperty(0.1, ""), "0.1"},
        {DeviceProperty(std::vector<std::uint8_t>{}, ""), "[]"},
        {DeviceProperty("a\"b", ""), "\"a\\\"b\""},
    };
    for (const auto& c : cases) {
        Device device("d");
        // GetProperty<std::any> passes the value on without naming its type, so one loop serves
        // all rows. The unit is left out, and the written object then has no "unit" member.
        device.SetState("x", c.property.GetProperty<std::any>());
        Json json;
        json << device;
        const rapidjson::Value& state = json.GetDocument()["states"]["x"];
        EXPECT_EQ(c.value, ValueText(state["value"]));
        EXPECT_FALSE(state.HasMember("unit"));
    }
}

TEST(DeviceJson, WritingReplacesWhateverTheDocumentHeld)
{
    Json json;
    json.Deserialize(R"({"old":1,"id":"x"})");
    json << Device("d");
    EXPECT_FALSE(json.GetDocument().HasMember("old"));
    EXPECT_STREQ("d", json.GetDocument()["id"].GetString());
}

TEST(DeviceJson, NonFiniteDoublesCannotBeWritten)
{
    Device device("d");
    device.SetState("t", std::nan(""));
    try {
        device.SerializeToJson();
        // Reached only when nothing was thrown; without it the test would pass unnoticed.
        FAIL() << "no exception";
    } catch (const Tarnweld::Exception& error) {
        EXPECT_STREQ("[ EXCEPTION ] Json: rapidjson parsing error: 3", error.what());
    }
}

TEST(DeviceJson, FlatFormReadsPlainValues)
{
    // Captures stderr during the conversion alone. The two lines expected at the end belong to "n"
    // and "o", a null and an object, which RapidJSON numbers 0 and 3; the misshapen "data" and
    // "commands" add none.
    testing::internal::CaptureStderr();
    const Device device = FromJson(R"({"id":"d","created":7,"updated":4294967295,
        "states":{"s":"text","i":-5,"u":4294967295,"l":-5000000000,"ul":18446744073709551615,
                  "f":1.5,"b":true,"bytes":[1,2,255,259,-1,"x",2.9],"n":null,"o":{"value":1}},
        "attributes":{"type":"nfc_reader"}, "data":[1], "commands":"no"})");
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ("d", device.GetId());
    EXPECT_EQ(7u, device.GetTimeOfCreation());
    EXPECT_EQ(4294967295u, device.GetTimeOfUpdate());
    EXPECT_EQ("nfc_reader", device.GetType());
    // The type of an integer follows its range: 4294967295 is too large for INT32 and becomes
    // UINT32, -5000000000 needs INT64. Array elements are reduced to a byte: 259 is 256 + 3 and
    // gives 03, -1 gives ff, 2.9 gives 02 and the text "x" gives 00.
    const struct {
        const char* name;
        DeviceProperty::EType type;
        const char* text;
    } expected[] = {
        {"s", DeviceProperty::STRING, "text"},
        {"i", DeviceProperty::INT32, "-5"},
        {"u", DeviceProperty::UINT32, "4294967295"},
        {"l", DeviceProperty::INT64, "-5000000000"},
        {"ul", DeviceProperty::UINT64, "18446744073709551615"},
        {"f", DeviceProperty::DOUBLE, "1.500000"},
        {"b", DeviceProperty::BOOL, "true"},
        {"bytes", DeviceProperty::BYTES, "[ 01 02 ff 03 ff 00 02 ]"},
    };
    EXPECT_EQ(std::size(expected), device.States().Size());
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        const DeviceProperty property = device.GetState(e.name);
        EXPECT_EQ(e.type, property.Type());
        EXPECT_EQ("", property.Unit());
        std::ostringstream text;
        text << property;
        EXPECT_EQ(e.text, text.str());
    }
    EXPECT_EQ(
        "Device conversion to JSON error:\tUnhandled rapidjson type:\t0\n"
        "Device conversion to JSON error:\tUnhandled rapidjson type:\t3\n",
        errors);
}

TEST(DeviceJson, TheWrittenFormReadsBackWithoutProperties)
{
    testing::internal::CaptureStderr();
    // The written form wraps each property in an object with a "value" member, while the reader
    // takes plain values only. It reports and drops each such object, so the id and times come
    // back without the properties.
    const Device device = FromJson(ReadText("device.json"));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ("reader1", device.GetId());
    EXPECT_EQ(1610612736u, device.GetTimeOfCreation());
    EXPECT_TRUE(device.States().Empty());
    EXPECT_TRUE(device.Attributes().Empty());
    // One line for each property of the fixture: type, temperature, set_led and uid.
    EXPECT_EQ(4u, static_cast<std::size_t>(std::count(errors.begin(), errors.end(), '\n')));
}

TEST(DeviceJson, WrongShapesGiveNeutralValues)
{
    // The device is invalid when the id is missing or no string, or when the document is no
    // object. For created, the integer -1 wraps to 4294967295, while a double loses its fraction,
    // 12.9 giving 12, and becomes 0 when it is out of range, as 4294967296.5 is.
    const struct {
        const char* json;
        const char* id;
        std::uint32_t created;
    } cases[] = {
        {R"({})", "", 0},
        {R"({"id":5})", "", 0},
        {R"({"id":null,"states":{"s":1}})", "", 0},
        {R"([{"id":"d"}])", "", 0},
        {R"("d")", "", 0},
        {R"({"id":"d"})", "d", 0},
        {R"({"id":"d","created":-1})", "d", 4294967295u},
        {R"({"id":"d","created":"7"})", "d", 0},
        {R"({"id":"d","created":1e300})", "d", 0},
        {R"({"id":"d","created":4294967296.5})", "d", 0},
        {R"({"id":"d","created":12.9})", "d", 12},
        {R"({"id":"d","created":[1],"states":[1],"data":{"b":[1e300,-1e300,{"x":1},null]}})", "d", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const Device device = FromJson(c.json);
        EXPECT_EQ(c.id, device.GetId());
        EXPECT_EQ(std::string(c.id).empty(), !device.IsValid());
        // Rows without an id carry a created value that is not compared.
        if (device.IsValid()) {
            EXPECT_EQ(c.created, device.GetTimeOfCreation());
        }
        // This also covers the row with a null id, whose well-formed state "s" must not be taken
        // over.
        EXPECT_TRUE(device.States().Empty());
    }
}

}  // namespace
