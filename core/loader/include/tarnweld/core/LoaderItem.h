#pragma once

#include <memory>
#include <string>

#include "tarnweld/core/DynamicObject.h"

namespace Tarnweld {
namespace DynamicObject {

// One opened library and the object it created. Destroying the record never
// closes the library: the loader does that, after the object is gone.
struct LoaderItem {
    // The library's exported creator and destroyer.
    using TCreator = void* (*)();
    using TDestroyer = void (*)(void*);

    // Null until opened.
    void* libraryHandle = nullptr;
    // Deleted through the library's destroyer; empty until created and again
    // after it has been released.
    std::shared_ptr<DynamicObject> object;
    TCreator creator = nullptr;
    TDestroyer destroyer = nullptr;
    std::string path;
    // Handed over with the item; empty when the load list names none.
    std::string configPath;
};

}  // namespace DynamicObject
}  // namespace Tarnweld
