#pragma once

#include <string>

#include "tarnweld/core/DynamicObject.h"

namespace Tarnweld {
namespace Plugins {

// Base of the hub's plug-ins. A concrete plug-in stops its own worker in its
// destructor if it may outlive the loader's StopItem.
class PluginBase : public DynamicObject::DynamicObject {
public:
    PluginBase();
    explicit PluginBase(const std::string& name);
    PluginBase(const PluginBase& other);
    PluginBase& operator=(const PluginBase&) = delete;
    ~PluginBase() override;
};

}  // namespace Plugins
}  // namespace Tarnweld
