#include "tarnweld/core/PluginBase.h"

namespace Tarnweld {
namespace Plugins {

PluginBase::PluginBase() : PluginBase("PluginBase") {}

PluginBase::PluginBase(const std::string& name) : DynamicObject(name) {}

PluginBase::PluginBase(const PluginBase& other) : DynamicObject(other) {}

// Out of line so that the class's type information has one home, in this
// library, and dynamic_cast recognises plug-ins built as separate libraries.
PluginBase::~PluginBase() = default;

}  // namespace Plugins
}  // namespace Tarnweld
