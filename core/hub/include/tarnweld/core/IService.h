#pragma once

#include <string>

#include "tarnweld/serializer/Json.h"

namespace Tarnweld {
namespace Core {

// What the hub shows its core plug-ins. Every call builds a fresh document on
// the caller's thread; the hub locks what it reads.
class IService {
public:
    // {"applications": [...], "interfaces": {<id>: [<device id>, ...]}}
    virtual Serializer::Json GetTopology() = 0;
    // {"modules": [<name>, ...]}; no members once the modules are unloaded.
    virtual Serializer::Json GetModules() = 0;
    // The module's status entries; an empty object when no loaded module has
    // that id.
    virtual Serializer::Json GetModuleStatus(const std::string& moduleId) = 0;
    // {"plugins": [<name>, ...]}
    virtual Serializer::Json GetPlugins() = 0;
    // {"devices": [<id>, ...]} in the cache's order.
    virtual Serializer::Json GetDevices() = 0;
    // The cached device's JSON form; an empty document for an unknown id.
    virtual Serializer::Json GetDevice(const std::string& deviceId) = 0;
    // {"id": <id>, "type": <type>, "updated": <time of update>, "states":
    // {<name>: {"value": <text>, "unit": <unit>, "changed": <time>}}}: the
    // cached device's states as text, each with the time (seconds since the
    // epoch) the hub last saw it take another value. Every value is there,
    // secret or not: what a plug-in passes on is its own choice. An empty
    // document for an unknown id.
    virtual Serializer::Json GetDeviceStates(const std::string& deviceId) = 0;
    // {"channels": [<channel id>, ...]}
    virtual Serializer::Json GetChannels() = 0;

    virtual ~IService() = default;

protected:
    IService() = default;
    IService(const IService&) = default;
    IService& operator=(const IService&) = default;
};

}  // namespace Core
}  // namespace Tarnweld
