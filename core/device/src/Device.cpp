/*
 * Implements the device on top of its four property maps, with type and validity kept as ordinary
 * attributes instead of separate fields. A value set through the device passes through
 * SetDeviceProperty, which also stamps the update time; removing or clearing properties leaves
 * that time alone. The cache handles devices through ICacheItem, so the item overloads cast down
 * and hand over to the Device ones.
 */
#include "tarnweld/core/Device.h"

#include <ctime>

namespace Tarnweld {

std::uint32_t Device::Now()
{
    return static_cast<std::uint32_t>(std::time(nullptr));
}

Device::Device() : Device(std::string()) {}

// The clock is read once, so both times start equal. This relies on timeOfCreation_ being declared
// before timeOfUpdate_.
Device::Device(const std::string& id)
    : ICacheItem(kDefaultValidity), id_(id), timeOfCreation_(Now()), timeOfUpdate_(timeOfCreation_)
{
}

Device::Device(const Device& other)
    : ICacheItem(kDefaultValidity),
      IDeviceType(),
      id_(other.id_),
      attributes_(other.attributes_),
      states_(other.states_),
      commands_(other.commands_),
      data_(other.data_),
      timeOfCreation_(other.timeOfCreation_),
      timeOfUpdate_(other.timeOfUpdate_)
{
}

Device& Device::operator=(const Device& other)
{
    // The base class assignment is not called, so the target keeps its own cache fields.
    if (this != &other) {
        id_ = other.id_;
        attributes_ = other.attributes_;
        states_ = other.states_;
        commands_ = other.commands_;
        data_ = other.data_;
        timeOfCreation_ = other.timeOfCreation_;
        timeOfUpdate_ = other.timeOfUpdate_;
    }
    return *this;
}

void Device::SetDeviceProperty(DevicePropertyMap& map, const std::string& name, const DeviceProperty& property)
{
    timeOfUpdate_ = Now();
    map.SetProperty(name, property);
}

DeviceProperty Device::GetDeviceProperty(const DevicePropertyMap& map, const std::string& name) const
{
    return map.GetProperty(name);
}

std::string Device::GetType() const
{
    return HasAttribute("type") ? GetAttribute("type").GetProperty<std::string>() : std::string();
}

void Device::SetType(const std::string& type)
{
    SetAttribute("type", type);
}

void Device::SetValidity(unsigned validity)
{
    SetAttribute("validity", validity);
}

unsigned Device::GetValidity() const
{
    // The stored value must be exactly unsigned: an int attribute makes GetProperty throw instead
    // of giving the default.
    return HasAttribute("validity") ? GetAttribute("validity").GetProperty<unsigned>() : kDefaultValidity;
}

Device& Device::operator|=(const Device& other)
{
    // The time of creation stays as it was. Two devices with empty ids also count as the same.
    if (this != &other && id_ == other.id_) {
        timeOfUpdate_ = other.timeOfUpdate_;
        attributes_ = other.attributes_;
        states_ = other.states_;
        commands_ = other.commands_;
        data_ = other.data_;
    }
    return *this;
}

ICacheItem& Device::operator|=(const ICacheItem& other)
{
    if (const auto* device = dynamic_cast<const Device*>(&other)) {
        *this |= *device;
    }
    return *this;
}

ICacheItem& Device::operator=(const ICacheItem& other)
{
    if (const auto* device = dynamic_cast<const Device*>(&other)) {
        *this = *device;
    }
    return *this;
}

std::shared_ptr<ICacheItem> Device::Clone() const
{
    // The copy constructor resets the cache fields, so they have to be carried over afterwards.
    auto copy = std::make_shared<Device>(*this);
    copy->CopyCacheFields(*this);
    return copy;
}

std::string Device::SerializeToJson() const
{
    Serializer::Json json;
    json << *this;
    return json.Serialize();
}

Serializer::Json Device::SerializeCacheItem()
{
    Serializer::Json json;
    json << *this;
    return json;
}

bool Device::IsInProtocol(Protocols::ProtocolV1& protocol)
{
    return protocol.CheckCurrentBufferType("CTarnweldCoreDevice");
}

std::ostream& operator<<(std::ostream& stream, const Device& device)
{
    return stream << device.SerializeToJson();
}

}  // namespace Tarnweld
