// The JSON forms of a device. Written: {"id","created","updated", then the
// four sections with {"value"[,"unit"]} per valid property}. Read: the same
// top-level members, but each section member holds a plain JSON value.
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tarnweld/core/Device.h"

namespace Tarnweld {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Shared by writer and reader, which pair each index with a fixed map; reordering the names would
// put properties into the wrong map.
constexpr const char* kSections[] = {"attributes", "states", "commands", "data"};

// A NaN or infinite double makes the writer refuse the value and leave it
// out; the text then fails to parse, which reports the bad device.
void WriteValue(Writer& writer, const DeviceProperty& property)
{
    // GetProperty needs the exact native type, so a short held as INT32 throws here and the
    // exception leaves the whole write.
    switch (property.Type()) {
    case DeviceProperty::STRING: {
        const std::string text = property.GetProperty<std::string>();
        // The explicit length keeps text with embedded zero characters whole.
        writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
        break;
    }
    case DeviceProperty::BYTES:
        writer.StartArray();
        // Bytes become an array of numbers: 0x01 0xff is written as [1,255].
        for (std::uint8_t byte : property.GetProperty<std::vector<std::uint8_t>>()) {
            writer.Uint(byte);
        }
        writer.EndArray();
        break;
    case DeviceProperty::INT32:
        writer.Int(property.GetProperty<int>());
        break;
    case DeviceProperty::UINT32:
        writer.Uint(property.GetProperty<unsigned int>());
        break;
    case DeviceProperty::INT64:
        writer.Int64(property.GetProperty<long long>());
        break;
    case DeviceProperty::UINT64:
        writer.Uint64(property.GetProperty<unsigned long long>());
        break;
    case DeviceProperty::DOUBLE:
        writer.Double(property.GetProperty<double>());
        break;
    case DeviceProperty::BOOL:
        writer.Bool(property.GetProperty<bool>());
        break;
    case DeviceProperty::NONE:
        break;
    }
}

void WriteSection(Writer& writer, const char* section, const DevicePropertyMap& map)
{
    writer.Key(section);
    writer.StartObject();
    for (const auto& [name, property] : map) {
        // Tested before the key is written, because a key without a value would break the JSON
        // text. A map with nothing valid in it still yields an empty object.
        if (!property.IsValid()) {
            continue;
        }
        writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        writer.StartObject();
        writer.Key("value");
        WriteValue(writer, property);
        // A double 21.5 with unit "C" gives {"value":21.5,"unit":"C"}; without a unit the member
        // is left out.
        if (!property.Unit().empty()) {
            writer.Key("unit");
            writer.String(property.Unit().data(), static_cast<rapidjson::SizeType>(property.Unit().size()));
        }
        writer.EndObject();
    }
    writer.EndObject();
}

// "created" and "updated" are unsigned 32-bit; other numbers keep their low
// 32 bits, and whatever is not a number in range reads as 0.
std::uint32_t ReadUint32(const rapidjson::Value& value)
{
    // Non-negative integers are taken here, so 4294967301 becomes 5. Negative ones reach the next
    // test, where -1 becomes 4294967295.
    if (value.IsUint64()) {
        return static_cast<std::uint32_t>(value.GetUint64());
    }
    if (value.IsInt64()) {
        return static_cast<std::uint32_t>(value.GetInt64());
    }
    // The range is checked first because converting a double that does not fit is undefined. 12.9
    // reads as 12 and -0.5 as 0.
    if (value.IsDouble() && value.GetDouble() >= 0.0 && value.GetDouble() < 4294967296.0) {
        return static_cast<std::uint32_t>(value.GetDouble());
    }
    return 0;
}

// The low 8 bits of an array element's number; 0 for anything else (and for
// a fractional number out of the 64-bit range, whose conversion would be
// undefined).
std::uint8_t ReadByte(const rapidjson::Value& value)
{
    if (value.IsUint64()) {
        return static_cast<std::uint8_t>(value.GetUint64());
    }
    if (value.IsInt64()) {
        return static_cast<std::uint8_t>(value.GetInt64());
    }
    // The bound lies just under 2^63, so the step through long long is defined. Going through the
    // wider integer also lets negative fractions wrap as integers do: -1.5 becomes -1 and then
    // 255.
    if (value.IsDouble() && std::isfinite(value.GetDouble()) && std::fabs(value.GetDouble()) < 9.2e18) {
        return static_cast<std::uint8_t>(static_cast<long long>(value.GetDouble()));
    }
    return 0;
}

// The property of a plain JSON value; not valid for null and objects.
DeviceProperty ReadProperty(const rapidjson::Value& value)
{
    if (value.IsString()) {
        return DeviceProperty(std::string(value.GetString(), value.GetStringLength()), "");
    }
    // An array is taken as bytes whatever it holds: ["a",300] gives the bytes 0 and 44. An empty
    // array gives an empty but valid property.
    if (value.IsArray()) {
        std::vector<std::uint8_t> bytes;
        bytes.reserve(value.Size());
        for (const rapidjson::Value& element : value.GetArray()) {
            bytes.push_back(ReadByte(element));
        }
        return DeviceProperty(bytes, "");
    }
    // RapidJSON answers yes to several of these tests for one number, so they run from narrow to
    // wide with signed first. 5 becomes INT32, 3000000000 UINT32, 5000000000 INT64, and only
    // values from 2^63 up become UINT64. Testing the wider types first would change the type that
    // readers of the property must ask for.
    if (value.IsInt()) {
        return DeviceProperty(value.GetInt(), "");
    }
    if (value.IsUint()) {
        return DeviceProperty(value.GetUint(), "");
    }
    if (value.IsInt64()) {
        // The cast matters where int64_t is long: the native type table lists long long but not
        // long, and would reject the value.
        return DeviceProperty(static_cast<long long>(value.GetInt64()), "");
    }
    if (value.IsUint64()) {
        return DeviceProperty(static_cast<unsigned long long>(value.GetUint64()), "");
    }
    if (value.IsNumber()) {
        return DeviceProperty(value.GetDouble(), "");
    }
    if (value.IsBool()) {
        return DeviceProperty(value.GetBool(), "");
    }
    return DeviceProperty();
}

void ReadSection(const rapidjson::Value& root, const char* section, DevicePropertyMap& map)
{
    const auto member = root.FindMember(section);
    // A section that is absent or not an object counts as empty and is not reported.
    if (member == root.MemberEnd() || !member->value.IsObject()) {
        return;
    }
    for (const auto& entry : member->value.GetObject()) {
        DeviceProperty property = ReadProperty(entry.value);
        // Only null and objects get here, so the type printed is 0 or 3. The rest of the section
        // is still read.
        if (!property.IsValid()) {
            std::cerr << "Device conversion to JSON error:\tUnhandled rapidjson type:\t"
                      << static_cast<int>(entry.value.GetType()) << "\n";
            continue;
        }
        map.SetProperty(std::string(entry.name.GetString(), entry.name.GetStringLength()), property);
    }
}

}  // namespace

Serializer::Json& operator<<(Serializer::Json& json, const Device& device)
{
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("id");
    writer.String(device.GetId().data(), static_cast<rapidjson::SizeType>(device.GetId().size()));
    writer.Key("created");
    writer.Uint(device.GetTimeOfCreation());
    writer.Key("updated");
    writer.Uint(device.GetTimeOfUpdate());
    WriteSection(writer, kSections[0], device.Attributes());
    WriteSection(writer, kSections[1], device.States());
    WriteSection(writer, kSections[2], device.Commands());
    WriteSection(writer, kSections[3], device.Data());
    writer.EndObject();
    // json is touched only now, so a property error thrown while writing leaves its old content in
    // place.
    json.Deserialize(std::string(buffer.GetString(), buffer.GetSize()));
    return json;
}

Serializer::Json& operator>>(Serializer::Json& json, Device& device)
{
    const rapidjson::Value& root = json.GetDocument();
    // Without a text id the result is a fresh device: empty id, empty maps, and both times set to
    // now.
    if (!root.IsObject() || !root.HasMember("id") || !root["id"].IsString()) {
        device = Device();
        return json;
    }
    const auto id = root.FindMember("id");

    // Everything is read into a local device first, so an exception on the way leaves the caller's
    // device unchanged.
    Device result(std::string(id->value.GetString(), id->value.GetStringLength()));
    const auto created = root.FindMember("created");
    const auto updated = root.FindMember("updated");
    // Replaces the current time set by the constructor; a missing member gives 0.
    result.timeOfCreation_ = created == root.MemberEnd() ? 0 : ReadUint32(created->value);
    result.timeOfUpdate_ = updated == root.MemberEnd() ? 0 : ReadUint32(updated->value);
    // The sections are filled through the maps directly. Going through SetDeviceProperty would
    // overwrite the update time just read.
    ReadSection(root, kSections[0], result.attributes_);
    ReadSection(root, kSections[1], result.states_);
    ReadSection(root, kSections[2], result.commands_);
    ReadSection(root, kSections[3], result.data_);
    device = result;
    return json;
}

}  // namespace Tarnweld
