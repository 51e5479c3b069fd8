#pragma once

#include "tarnweld/core/ModuleBase.h"

// The two functions every module library exports, unmangled. module_new
// creates one object with its default constructor (an exception from it
// leaves the function, the memory freed); module_delete deletes an object
// that module_new returned, and does nothing with a null pointer.
extern "C" {
__attribute__((visibility("default"))) void* module_new();
__attribute__((visibility("default"))) void module_delete(void* object);
}

// Defines both entry points for a module class. The object goes out as its
// DynamicObject base, which is what the loader takes the address for.
#define TARNWELD_MODULE_ENTRY_POINTS(ModuleClass)                              \
    extern "C" void* module_new()                                              \
    {                                                                          \
        ::Tarnweld::DynamicObject::DynamicObject* object = new ModuleClass();  \
        return object;                                                         \
    }                                                                          \
    extern "C" void module_delete(void* object)                                \
    {                                                                          \
        delete static_cast<::Tarnweld::DynamicObject::DynamicObject*>(object); \
    }
