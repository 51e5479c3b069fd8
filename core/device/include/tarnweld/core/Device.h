#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "tarnweld/core/DeviceProperty.h"
#include "tarnweld/core/DevicePropertyMap.h"
#include "tarnweld/core/ICacheItem.h"
#include "tarnweld/ipc/ProtocolV1.h"
#include "tarnweld/serializer/Json.h"

// The device type lives in the attribute "type"; this is the face of it that
// does not depend on the rest of the device.
class IDeviceType {
public:
    virtual std::string GetType() const = 0;
    virtual void SetType(const std::string& type) = 0;

protected:
    IDeviceType() = default;
    IDeviceType(const IDeviceType&) = default;
    IDeviceType& operator=(const IDeviceType&) = default;
    ~IDeviceType() = default;
};

namespace Tarnweld {

// What a device interface reports and an application commands: an id, the
// creation and last-update times (seconds since the epoch, low 32 bits) and
// four property maps. No locking: a device belongs to one thread at a time;
// shared devices live in the Cache, whose lock guards them.
//
// Copies take the id, the maps and both times but never the cache fields
// (validity and elapsed time), which belong to the copy's own cache entry.
class Device : public ICacheItem, public IDeviceType {
public:
    Device();
    explicit Device(const std::string& id);
    Device(const Device& other);
    Device& operator=(const Device& other);
    ~Device() override = default;

    bool IsValid() const { return !id_.empty(); }
    const std::string& GetId() const { return id_; }
    std::uint32_t GetTimeOfCreation() const { return timeOfCreation_; }
    std::uint32_t GetTimeOfUpdate() const { return timeOfUpdate_; }

    bool HasAttribute(const std::string& name) const { return attributes_.HasProperty(name); }
    DeviceProperty GetAttribute(const std::string& name) const { return GetDeviceProperty(attributes_, name); }
    void RemoveAttribute(const std::string& name) { attributes_.RemoveProperty(name); }
    const DevicePropertyMap& Attributes() const { return attributes_; }
    void ClearAttributes() { attributes_.Clear(); }

    bool HasState(const std::string& name) const { return states_.HasProperty(name); }
    DeviceProperty GetState(const std::string& name) const { return GetDeviceProperty(states_, name); }
    void RemoveState(const std::string& name) { states_.RemoveProperty(name); }
    const DevicePropertyMap& States() const { return states_; }
    void ClearStates() { states_.Clear(); }

    bool HasCommand(const std::string& name) const { return commands_.HasProperty(name); }
    DeviceProperty GetCommand(const std::string& name) const { return GetDeviceProperty(commands_, name); }
    void RemoveCommand(const std::string& name) { commands_.RemoveProperty(name); }
    const DevicePropertyMap& Commands() const { return commands_; }
    void ClearCommands() { commands_.Clear(); }

    bool HasData(const std::string& name) const { return data_.HasProperty(name); }
    DeviceProperty GetData(const std::string& name) const { return GetDeviceProperty(data_, name); }
    void RemoveData(const std::string& name) { data_.RemoveProperty(name); }
    const DevicePropertyMap& Data() const { return data_; }
    void ClearData() { data_.Clear(); }

    template <typename T>
    void SetAttribute(const std::string& name, const T& value)
    {
        SetDeviceProperty(attributes_, name, DeviceProperty(value, ""));
    }
    template <typename T>
    void SetState(const std::string& name, const T& value, const std::string& unit = "")
    {
        SetDeviceProperty(states_, name, DeviceProperty(value, unit));
    }
    template <typename T>
    void SetCommand(const std::string& name, const T& value)
    {
        SetDeviceProperty(commands_, name, DeviceProperty(value, ""));
    }
    template <typename T>
    void SetData(const std::string& name, const T& value)
    {
        SetDeviceProperty(data_, name, DeviceProperty(value, ""));
    }

    // Moves the time of update to now.
    void SetDeviceProperty(DevicePropertyMap& map, const std::string& name, const DeviceProperty& property);
    DeviceProperty GetDeviceProperty(const DevicePropertyMap& map, const std::string& name) const;

    // Attribute "type"; empty when there is none.
    std::string GetType() const override;
    void SetType(const std::string& type) override;
    // Attribute "validity" (unsigned); 30 when there is none.
    void SetValidity(unsigned validity) override;
    unsigned GetValidity() const override;

    // Devices are equal when their ids are.
    bool operator==(const Device& other) const { return id_ == other.id_; }
    bool operator==(const std::string& id) const { return id_ == id; }

    // For the same id: takes the other's time of update and replaces each of
    // the four maps by the other's (a state missing there is gone here too).
    // Another id changes nothing.
    Device& operator|=(const Device& other);
    // Only devices are cached; any other item is ignored.
    ICacheItem& operator|=(const ICacheItem& other) override;
    ICacheItem& operator=(const ICacheItem& other) override;
    std::shared_ptr<ICacheItem> Clone() const override;

    std::string SerializeToJson() const;
    Serializer::Json SerializeCacheItem() override;

    // True when the current item of the message is a device; does not move.
    static bool IsInProtocol(Protocols::ProtocolV1& protocol);

private:
    friend Protocols::ProtocolV1& operator>>(Protocols::ProtocolV1& protocol, Device& device);
    friend Serializer::Json& operator>>(Serializer::Json& json, Device& device);

    static std::uint32_t Now();

    std::string id_;
    DevicePropertyMap attributes_{"attributes"};
    DevicePropertyMap states_{"states"};
    DevicePropertyMap commands_{"commands"};
    DevicePropertyMap data_{"data"};
    std::uint32_t timeOfCreation_;
    std::uint32_t timeOfUpdate_;
};

// The ProtocolV1 item "CTarnweldCoreDevice". Writing reads every valid value
// by its property type and so throws the property errors for a value whose
// native type does not match. Reading a message whose current item is not a
// device leaves the device with an empty id and empty maps and consumes
// nothing.
Protocols::ProtocolV1& operator<<(Protocols::ProtocolV1& protocol, const Device& device);
Protocols::ProtocolV1& operator>>(Protocols::ProtocolV1& protocol, Device& device);

// Writing replaces the whole content of json by the device object (with
// "value"/"unit" objects per property). Reading takes the flat form, where
// each property member holds a plain JSON value.
Serializer::Json& operator<<(Serializer::Json& json, const Device& device);
Serializer::Json& operator>>(Serializer::Json& json, Device& device);

std::ostream& operator<<(std::ostream& stream, const Device& device);

}  // namespace Tarnweld
