#pragma once

#include "tarnweld/core/PluginBase.h"

// The two functions every plug-in library exports, unmangled; they behave as
// module_new and module_delete do for modules.
extern "C" {
__attribute__((visibility("default"))) void* plugin_new();
__attribute__((visibility("default"))) void plugin_delete(void* object);
}

// Defines both entry points for a plug-in class.
#define TARNWELD_PLUGIN_ENTRY_POINTS(PluginClass)                              \
    extern "C" void* plugin_new()                                              \
    {                                                                          \
        ::Tarnweld::DynamicObject::DynamicObject* object = new PluginClass();  \
        return object;                                                         \
    }                                                                          \
    extern "C" void plugin_delete(void* object)                                \
    {                                                                          \
        delete static_cast<::Tarnweld::DynamicObject::DynamicObject*>(object); \
    }
