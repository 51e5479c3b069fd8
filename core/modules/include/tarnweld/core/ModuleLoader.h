#pragma once

#include <string>

#include "tarnweld/core/Loader.h"
#include "tarnweld/serializer/Json.h"

namespace Tarnweld {
namespace Modules {

// Loads applications and device interfaces: libraries exporting module_new
// and module_delete whose object is a ModuleBase.
class ModuleLoader : public DynamicObject::Loader {
public:
    ModuleLoader();
    ~ModuleLoader() override;

    std::string GetCreatorMethodName() const override;
    std::string GetDestructorMethodName() const override;

protected:
    // Loads the module's configuration (when one is named) and starts it.
    // Objects that are not modules stay loaded but are never started.
    void InitializeItem(const DynamicObject::LoaderItem& item) override;
};

// Replaces the document by {"modules":[<names in the loader's order>]}.
Serializer::Json& operator<<(Serializer::Json& json, const ModuleLoader& loader);

}  // namespace Modules
}  // namespace Tarnweld
