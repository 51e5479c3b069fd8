/*
 * Stores native values under a small set of property types and prints them. Values set through the
 * template arrive as std::any, and a table lookup on the held type decides the property type or
 * rejects the value. Character pointers are turned into std::string on the way, so reading a
 * STRING property always means asking for std::string.
 */
#include "tarnweld/core/DeviceProperty.h"

#include <cstdio>
#include <typeindex>
#include <unordered_map>

namespace Tarnweld {

namespace {

using TypeTable = std::unordered_map<std::type_index, DeviceProperty::EType>;

// Built on first use rather than at load so that a property set from another
// library's static initialiser never sees an empty table.
const TypeTable& NativeTypes()
{
    // Several native types share one property type, but the value is not converted: a float is
    // DOUBLE yet reads back only as float. long and unsigned long have no entry and are rejected.
    // The two pointer entries let such values pass the type check before they are turned into
    // text.
    static const TypeTable table = {
        {typeid(std::string), DeviceProperty::STRING},
        {typeid(const char*), DeviceProperty::STRING},
        {typeid(char*), DeviceProperty::STRING},
        {typeid(std::vector<std::uint8_t>), DeviceProperty::BYTES},
        {typeid(int), DeviceProperty::INT32},
        {typeid(short), DeviceProperty::INT32},
        {typeid(signed char), DeviceProperty::INT32},
        {typeid(unsigned int), DeviceProperty::UINT32},
        {typeid(unsigned short), DeviceProperty::UINT32},
        {typeid(unsigned char), DeviceProperty::UINT32},
        {typeid(long long), DeviceProperty::INT64},
        {typeid(unsigned long long), DeviceProperty::UINT64},
        {typeid(double), DeviceProperty::DOUBLE},
        {typeid(float), DeviceProperty::DOUBLE},
        {typeid(bool), DeviceProperty::BOOL},
    };
    return table;
}

}  // namespace

DeviceProperty::EType DeviceProperty::TypeOf(const std::type_info& nativeType)
{
    const TypeTable& table = NativeTypes();
    const auto found = table.find(std::type_index(nativeType));
    return found == table.end() ? NONE : found->second;
}

Exception DeviceProperty::SetError(const std::exception& error)
{
    return Exception("DeviceProperty", std::string("Property set error: ") + error.what());
}

void DeviceProperty::SetProperty(const DeviceProperty& other)
{
    if (this != &other) {
        *this = other;
    }
}

void DeviceProperty::SetProperty(const std::string& value, const std::string& unit)
{
    try {
        value_ = value;
        unit_ = unit;
    } catch (const std::exception& error) {
        throw SetError(error);
    }
    type_ = STRING;
}

void DeviceProperty::SetProperty(const char* value, const std::string& unit)
{
    SetProperty(std::string(value == nullptr ? "" : value), unit);
}

void DeviceProperty::SetProperty(const std::any& value, const std::string& unit)
{
    // An empty std::any reports the type void, which is not in the table, so it is rejected too.
    // Nothing has been changed at that point.
    const EType type = TypeOf(value.type());
    if (type == NONE) {
        throw Exception("DeviceProperty", "PropertyValue Type not supported");
    }
    // Character pointers are stored as the text they point to, never as a
    // pointer that may dangle.
    if (value.type() == typeid(const char*)) {
        SetProperty(std::any_cast<const char*>(value), unit);
        return;
    }
    if (value.type() == typeid(char*)) {
        // The cast is essential: a plain char* would match the template better than the const
        // char* overload, be wrapped in std::any again and recurse without end.
        SetProperty(static_cast<const char*>(std::any_cast<char*>(value)), unit);
        return;
    }
    try {
        value_ = value;
        unit_ = unit;
    } catch (const std::exception& error) {
        throw SetError(error);
    }
    type_ = type;
}

std::ostream& operator<<(std::ostream& stream, const DeviceProperty& property)
{
    if (!property.IsValid()) {
        return stream << "invalid valude type!";
    }
    switch (property.Type()) {
    case DeviceProperty::STRING:
        return stream << property.GetProperty<std::string>();
    case DeviceProperty::BYTES: {
        std::string text = "[ ";
        // Holds two hex digits, a space and the terminating zero. The bytes 1 and 255 print as "[
        // 01 ff ]", no bytes as "[ ]".
        char digits[4];
        for (std::uint8_t byte : property.GetProperty<std::vector<std::uint8_t>>()) {
            std::snprintf(digits, sizeof(digits), "%02x ", byte);
            text += digits;
        }
        return stream << text << "]";
    }
    case DeviceProperty::INT32:
        return stream << property.GetProperty<int>();
    case DeviceProperty::UINT32:
        return stream << property.GetProperty<unsigned int>();
    case DeviceProperty::INT64:
        return stream << property.GetProperty<long long>();
    case DeviceProperty::UINT64:
        return stream << property.GetProperty<unsigned long long>();
    case DeviceProperty::DOUBLE: {
        // "%f" writes the largest double with 309 digits before the point, which fits. The output
        // has six decimals whatever the stream's precision: 21.5 prints as 21.500000.
        char number[512];
        std::snprintf(number, sizeof(number), "%f", property.GetProperty<double>());
        return stream << number;
    }
    case DeviceProperty::BOOL:
        return stream << (property.GetProperty<bool>() ? "true" : "false");
    case DeviceProperty::NONE:
        break;
    }
    return stream << "invalid valude type!";
}

}  // namespace Tarnweld
