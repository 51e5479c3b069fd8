#pragma once

#include <memory>
#include <string>

#include "tarnweld/core/Loader.h"
#include "tarnweld/core/PluginBase.h"
#include "tarnweld/serializer/Json.h"

namespace Tarnweld {
namespace Plugins {

// Loads the hub's plug-ins: libraries exporting plugin_new and plugin_delete
// whose object is a PluginBase.
class PluginLoader : public DynamicObject::Loader {
public:
    PluginLoader();
    ~PluginLoader() override;

    std::string GetCreatorMethodName() const override;
    std::string GetDestructorMethodName() const override;

    // Shares ownership with the loader; empty for an unknown name or an
    // object that is not a plug-in. Drop it before the loader frees the item.
    std::shared_ptr<PluginBase> GetPlugin(const std::string& name) const;

protected:
    // Loads the plug-in's configuration (an empty path loads nothing) and
    // starts it. Objects that are not plug-ins stay loaded but never start.
    void InitializeItem(const DynamicObject::LoaderItem& item) override;
};

// Replaces the document by {"plugins":[<names in the loader's order>]}.
Serializer::Json& operator<<(Serializer::Json& json, const PluginLoader& loader);

}  // namespace Plugins
}  // namespace Tarnweld
