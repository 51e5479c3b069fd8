/*
 * Looks up a property by name, giving an empty one for an unknown name, and stores one, replacing
 * any earlier.
 */
#include "tarnweld/core/DevicePropertyMap.h"

namespace Tarnweld {

DeviceProperty DevicePropertyMap::GetProperty(const std::string& name) const
{
    const auto found = properties_.find(name);
    return found == properties_.end() ? DeviceProperty() : found->second;
}

void DevicePropertyMap::SetProperty(const std::string& name, const DeviceProperty& property)
{
    properties_[name] = property;
}

}  // namespace Tarnweld
