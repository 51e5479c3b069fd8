#pragma once

#include <any>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "tarnweld/base/Exception.h"

namespace Tarnweld {

// One dynamically typed value of a device with an optional unit.
//
// The value keeps the native type it was set from: a property set from a
// 16-bit integer has type INT32 but reads back only as that 16-bit integer.
// Encoders read values by the property type, so such a property cannot be
// encoded (they throw "Property cast error: bad any_cast").
class DeviceProperty {
public:
    // Sent on the wire as one byte; the numbers are part of the formats.
    enum EType : std::uint32_t {
        NONE = 0,
        STRING = 1,
        BYTES = 2,
        INT32 = 3,
        UINT32 = 4,
        INT64 = 5,
        UINT64 = 6,
        DOUBLE = 7,
        BOOL = 8,
    };

    DeviceProperty() = default;
    DeviceProperty(const DeviceProperty& other) = default;
    DeviceProperty& operator=(const DeviceProperty& other) = default;
    DeviceProperty(DeviceProperty&& other) noexcept = default;
    DeviceProperty& operator=(DeviceProperty&& other) noexcept = default;

    template <typename T>
    DeviceProperty(const T& value, const std::string& unit)
    {
        SetProperty(value, unit);
    }

    void SetProperty(const DeviceProperty& other);
    void SetProperty(const std::string& value, const std::string& unit);
    // A null pointer is stored as an empty text.
    void SetProperty(const char* value, const std::string& unit);
    // Throws "PropertyValue Type not supported" when the held type is none of
    // the native types of a property.
    void SetProperty(const std::any& value, const std::string& unit);

    template <typename T>
    void SetProperty(const T& value, const std::string& unit)
    {
        std::any holder;
        try {
            holder = value;
        } catch (const std::exception& error) {
            throw SetError(error);
        }
        SetProperty(holder, unit);
    }

    // Throws "Property doesn't have a value." without a value and
    // "Property cast error: bad any_cast" unless T is exactly the stored type.
    // GetProperty<std::any>() returns the value holder itself.
    template <typename T>
    T GetProperty() const
    {
        if constexpr (std::is_same_v<T, std::any>) {
            return value_;
        } else {
            if (!value_.has_value()) {
                throw Exception("DeviceProperty", "Property doesn't have a value.");
            }
            try {
                return std::any_cast<T>(value_);
            } catch (const std::bad_any_cast& error) {
                throw Exception("DeviceProperty", std::string("Property cast error: ") + error.what());
            }
        }
    }

    DeviceProperty GetProperty() const { return *this; }

    EType Type() const { return type_; }
    const std::string& Unit() const { return unit_; }
    bool IsValid() const { return value_.has_value() && type_ != NONE; }

    // The property type of a native value type; NONE when it has none.
    static EType TypeOf(const std::type_info& nativeType);

private:
    static Exception SetError(const std::exception& error);

    EType type_ = NONE;
    std::any value_;
    std::string unit_;
};

// "invalid valude type!" for a property without a valid value.
std::ostream& operator<<(std::ostream& stream, const DeviceProperty& property);

}  // namespace Tarnweld
