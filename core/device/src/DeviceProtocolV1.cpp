// The ProtocolV1 item of a device: id, created, updated, the four property
// counts, then one record per property (name; type, value and unit only when
// the property is valid), attributes first, then states, commands and data.
#include <any>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnweld/core/Device.h"

namespace Tarnweld {

namespace {

constexpr const char* kDeviceItemType = "CTarnweldCoreDevice";

void AppendValue(BinaryBuffer& buffer, const DeviceProperty& property)
{
    switch (property.Type()) {
    case DeviceProperty::STRING:
        buffer.Append(property.GetProperty<std::string>());
        break;
    case DeviceProperty::BYTES: {
        const auto bytes = property.GetProperty<std::vector<std::uint8_t>>();
        buffer.Append(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
        break;
    }
    case DeviceProperty::INT32:
        buffer.Append(property.GetProperty<int>());
        break;
    case DeviceProperty::UINT32:
        buffer.Append(property.GetProperty<unsigned int>());
        break;
    case DeviceProperty::INT64:
        buffer.Append(property.GetProperty<long long>());
        break;
    case DeviceProperty::UINT64:
        buffer.Append(property.GetProperty<unsigned long long>());
        break;
    case DeviceProperty::DOUBLE:
        buffer.Append(property.GetProperty<double>());
        break;
    case DeviceProperty::BOOL:
        buffer.Append(property.GetProperty<bool>());
        break;
    case DeviceProperty::NONE:
        break;
    }
}

void AppendRecords(BinaryBuffer& buffer, const DevicePropertyMap& map)
{
    for (const auto& [name, property] : map) {
        buffer.Append(name);
        if (property.IsValid()) {
            buffer.Append(static_cast<unsigned char>(property.Type()));
            AppendValue(buffer, property);
            buffer.Append(property.Unit());
        }
    }
}

// Reads the value of a record of the given type; empty for a type this
// reader does not know. An element with another tag reads as the neutral
// value of the type, as every buffer read does.
std::any ReadValue(BinaryBuffer& buffer, unsigned type)
{
    switch (type) {
    case DeviceProperty::STRING:
        return buffer.GetString(true);
    case DeviceProperty::BYTES: {
        const std::string raw = buffer.GetString(true);
        return std::vector<std::uint8_t>(raw.begin(), raw.end());
    }
    case DeviceProperty::INT32:
        return buffer.GetInt32(true);
    case DeviceProperty::UINT32:
        return buffer.GetUint32(true);
    case DeviceProperty::INT64:
        return buffer.GetInt64(true);
    case DeviceProperty::UINT64:
        return buffer.GetUint64(true);
    case DeviceProperty::DOUBLE:
        return buffer.GetDouble(true);
    case DeviceProperty::BOOL:
        return buffer.GetBool(true);
    default:
        return std::any();
    }
}

// Reads up to count records into map. The counts come from the sender and
// are not trusted: reading stops at the end of the buffer, and at a record
// that consumes nothing (every later record would read the same nothing), so
// a count of 0xFFFFFFFF costs no more than the bytes that are there.
// Returns false when reading stopped early.
bool ReadRecords(BinaryBuffer& buffer, std::uint32_t count, DevicePropertyMap& map)
{
    for (std::uint32_t index = 0; index < count; ++index) {
        if (buffer.IsEnd()) {
            return false;
        }
        const std::size_t start = buffer.GetOffset();
        const std::string name = buffer.GetString(true);
        // A record without a value is the name alone: the type reads as 0
        // because the next element is not a uint8, and nothing is consumed.
        const unsigned type = buffer.GetUint8(true);
        if (type != DeviceProperty::NONE) {
            const std::any value = ReadValue(buffer, type);
            if (value.has_value()) {
                const std::string unit = buffer.GetString(true);
                map.SetProperty(name, DeviceProperty(value, unit));
            } else {
                // A type this reader does not know: its value and unit are
                // dropped with the record.
                buffer.SkipNextItem(2);
            }
        }
        if (buffer.GetOffset() == start) {
            return false;
        }
    }
    return true;
}

}  // namespace

Protocols::ProtocolV1& operator<<(Protocols::ProtocolV1& protocol, const Device& device)
{
    BinaryBuffer payload(BinaryBuffer::kDefaultCapacity);
    payload.Append(device.GetId());
    payload.Append(static_cast<unsigned int>(device.GetTimeOfCreation()));
    payload.Append(static_cast<unsigned int>(device.GetTimeOfUpdate()));
    payload.Append(static_cast<unsigned int>(device.Attributes().Size()));
    payload.Append(static_cast<unsigned int>(device.States().Size()));
    payload.Append(static_cast<unsigned int>(device.Commands().Size()));
    payload.Append(static_cast<unsigned int>(device.Data().Size()));
    AppendRecords(payload, device.Attributes());
    AppendRecords(payload, device.States());
    AppendRecords(payload, device.Commands());
    AppendRecords(payload, device.Data());
    protocol.AppendBinaryBuffer(kDeviceItemType, payload);
    return protocol;
}

Protocols::ProtocolV1& operator>>(Protocols::ProtocolV1& protocol, Device& device)
{
    device.ClearAttributes();
    device.ClearStates();
    device.ClearCommands();
    device.ClearData();
    device.id_.clear();
    if (!Device::IsInProtocol(protocol)) {
        return protocol;
    }

    BinaryBuffer payload = protocol.GetNexBinaryBuffer();
    device.id_ = payload.GetString(true);
    device.timeOfCreation_ = payload.GetUint32(true);
    device.timeOfUpdate_ = payload.GetUint32(true);
    const std::uint32_t attributes = payload.GetUint32(true);
    const std::uint32_t states = payload.GetUint32(true);
    const std::uint32_t commands = payload.GetUint32(true);
    const std::uint32_t data = payload.GetUint32(true);

    if (ReadRecords(payload, attributes, device.attributes_) && ReadRecords(payload, states, device.states_) &&
        ReadRecords(payload, commands, device.commands_)) {
        ReadRecords(payload, data, device.data_);
    }
    return protocol;
}

}  // namespace Tarnweld
