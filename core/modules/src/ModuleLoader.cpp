/*
 * Tells the generic Loader which symbols a module library exports and how to bring a loaded object
 * to life, configuration first and then the worker.
 */
#include "tarnweld/core/ModuleLoader.h"

#include "LoaderJson.h"
#include "tarnweld/core/ModuleBase.h"

namespace Tarnweld {
namespace Modules {

ModuleLoader::ModuleLoader() : Loader("ModuleLoader") {}

ModuleLoader::~ModuleLoader() = default;

std::string ModuleLoader::GetCreatorMethodName() const
{
    return "module_new";
}

std::string ModuleLoader::GetDestructorMethodName() const
{
    return "module_delete";
}

void ModuleLoader::InitializeItem(const DynamicObject::LoaderItem& item)
{
    // The cast gives null for an empty pointer as well as for an object of another type.
    auto* module = dynamic_cast<ModuleBase*>(item.object.get());
    if (module == nullptr) {
        return;
    }
    if (!item.configPath.empty()) {
        module->LoadConfig(item.configPath);
        Log("Module " + module->GetName() + " loaded config: " + item.configPath, Log::LogLevel::INFO);
    }
    // Called on the ModuleBase pointer, whose Start() also records the state; the hidden base
    // version would leave it at "created".
    module->Start();
    Log("Module " + module->GetName() + " v" + module->Version() + " started.", Log::LogLevel::INFO);
}

Serializer::Json& operator<<(Serializer::Json& json, const ModuleLoader& loader)
{
    WriteNameList(json, "modules", loader.ItemsList());
    return json;
}

}  // namespace Modules
}  // namespace Tarnweld
