#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "tarnweld/core/DeviceProperty.h"

namespace Tarnweld {

// Named properties of one kind (attributes, states, commands or data).
// Iteration follows the unordered map; nobody relies on the order.
class DevicePropertyMap {
public:
    using Properties = std::unordered_map<std::string, DeviceProperty>;

    DevicePropertyMap() = default;
    explicit DevicePropertyMap(const std::string& name) : name_(name) {}

    const std::string& GetName() const { return name_; }

    bool HasProperty(const std::string& name) const { return properties_.count(name) != 0; }
    // An empty property (type NONE, not valid) when absent.
    DeviceProperty GetProperty(const std::string& name) const;
    void SetProperty(const std::string& name, const DeviceProperty& property);
    DeviceProperty& operator[](const std::string& name) { return properties_[name]; }
    void RemoveProperty(const std::string& name) { properties_.erase(name); }

    std::size_t Size() const { return properties_.size(); }
    bool Empty() const { return properties_.empty(); }
    void Clear() { properties_.clear(); }

    Properties::const_iterator begin() const { return properties_.begin(); }
    Properties::const_iterator end() const { return properties_.end(); }

private:
    std::string name_;
    Properties properties_;
};

}  // namespace Tarnweld
