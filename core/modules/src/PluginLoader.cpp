/*
 * Tells the generic Loader which symbols a plug-in library exports, configures and starts each
 * plug-in, and hands out loaded ones by name as shared pointers.
 */
#include "tarnweld/core/PluginLoader.h"

#include "LoaderJson.h"

namespace Tarnweld {
namespace Plugins {

PluginLoader::PluginLoader() : Loader("PluginLoader") {}

PluginLoader::~PluginLoader() = default;

std::string PluginLoader::GetCreatorMethodName() const
{
    return "plugin_new";
}

std::string PluginLoader::GetDestructorMethodName() const
{
    return "plugin_delete";
}

std::shared_ptr<PluginBase> PluginLoader::GetPlugin(const std::string& name) const
{
    const auto item = GetItem(name);
    if (!item) {
        return nullptr;
    }
    // An item without an object also ends in the null result below, as the cast of a null pointer
    // is null.
    auto* plugin = dynamic_cast<PluginBase*>(item->object.get());
    if (plugin == nullptr) {
        return nullptr;
    }
    // Shares the loader's ownership, so the destroyer still runs only once.
    return std::shared_ptr<PluginBase>(item->object, plugin);
}

void PluginLoader::InitializeItem(const DynamicObject::LoaderItem& item)
{
    auto* plugin = dynamic_cast<PluginBase*>(item.object.get());
    if (plugin == nullptr) {
        return;
    }
    // Unlike ModuleLoader, this passes an empty path on without a check. The configuration comes
    // before the start so that the worker finds it in place.
    plugin->LoadConfig(item.configPath);
    plugin->Start();
}

Serializer::Json& operator<<(Serializer::Json& json, const PluginLoader& loader)
{
    Modules::WriteNameList(json, "plugins", loader.ItemsList());
    return json;
}

}  // namespace Plugins
}  // namespace Tarnweld
