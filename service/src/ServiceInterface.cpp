// What the hub shows its core plug-ins (Core::IService). These run on the
// plug-ins' threads while the service thread may be starting or stopping the
// parts they read.
#include <rapidjson/document.h>

#include <sstream>

#include "Service.h"
#include "tarnweld/core/IModuleStatus.h"
#include "tarnweld/core/ModuleBase.h"

namespace Tarnweld {
namespace Core {

namespace {

// {"<key>": []}: the listing of a loader that is gone.
Serializer::Json EmptyList(const char* key)
{
    Serializer::Json json;
    auto& document = json.GetDocument();
    document.SetObject();
    document.AddMember(rapidjson::StringRef(key), rapidjson::Value(rapidjson::kArrayType), document.GetAllocator());
    return json;
}

}  // namespace

Serializer::Json Service::GetTopology()
{
    const auto topology = TopologyRef();
    if (!topology) {
        return Serializer::Json();
    }
    return topology->GetTopology();
}

Serializer::Json Service::GetModules()
{
    // Read under the lock so that the loader is never released on this thread.
    std::lock_guard<std::mutex> guard(membersMutex_);
    if (!moduleLoader_) {
        return EmptyList("modules");
    }
    Serializer::Json json;
    json << *moduleLoader_;
    return json;
}

Serializer::Json Service::GetModuleStatus(const std::string& moduleId)
{
    Serializer::Json json;
    std::lock_guard<std::mutex> guard(membersMutex_);
    if (!moduleLoader_) {
        return json;
    }
    const auto item = moduleLoader_->GetItem(moduleId);
    const auto object = item ? item->object : nullptr;
    if (const auto* module = dynamic_cast<const Modules::ModuleBase*>(object.get())) {
        json << module->GetStatus();
    }
    return json;
}

Serializer::Json Service::GetPlugins()
{
    std::lock_guard<std::mutex> guard(membersMutex_);
    if (!pluginLoader_) {
        return EmptyList("plugins");
    }
    Serializer::Json json;
    json << *pluginLoader_;
    return json;
}

Serializer::Json Service::GetDevices()
{
    Serializer::Json json = EmptyList("devices");
    const auto cache = CacheRef();
    if (!cache) {
        return json;
    }
    auto& document = json.GetDocument();
    auto& ids = document["devices"];
    for (const auto& id : cache->GetCacheItemsIds()) {
        ids.PushBack(rapidjson::Value(id.c_str(), static_cast<rapidjson::SizeType>(id.size()), document.GetAllocator()),
                     document.GetAllocator());
    }
    return json;
}

Serializer::Json Service::GetDevice(const std::string& deviceId)
{
    Serializer::Json json;
    const auto cache = CacheRef();
    // A copy: reports keep merging into the cached original meanwhile.
    const auto item = cache ? cache->GetItemCopy(deviceId) : nullptr;
    if (const auto* device = dynamic_cast<const Tarnweld::Device*>(item.get())) {
        json << *device;
    }
    return json;
}

Serializer::Json Service::GetDeviceStates(const std::string& deviceId)
{
    Serializer::Json json;
    const auto cache = CacheRef();
    const auto item = cache ? cache->GetItemCopy(deviceId) : nullptr;
    const auto* device = dynamic_cast<const Tarnweld::Device*>(item.get());
    if (device == nullptr) {
        return json;
    }
    const auto changes = stateChanges_.Of(deviceId);
    auto& document = json.GetDocument();
    auto& allocator = document.GetAllocator();
    const auto text = [&allocator](const std::string& value) {
        return rapidjson::Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), allocator);
    };
    document.SetObject();
    document.AddMember("id", text(device->GetId()), allocator);
    document.AddMember("type", text(device->GetType()), allocator);
    document.AddMember("updated", device->GetTimeOfUpdate(), allocator);
    rapidjson::Value states(rapidjson::kObjectType);
    for (const auto& [name, property] : device->States()) {
        std::ostringstream value;
        value << property;
        const auto changed = changes.find(name);
        rapidjson::Value state(rapidjson::kObjectType);
        state.AddMember("value", text(value.str()), allocator);
        state.AddMember("unit", text(property.Unit()), allocator);
        // A state the hub has no time for came before its first record.
        state.AddMember("changed", changed == changes.end() ? device->GetTimeOfUpdate() : changed->second, allocator);
        states.AddMember(text(name), state, allocator);
    }
    document.AddMember("states", states, allocator);
    return json;
}

Serializer::Json Service::GetChannels()
{
    return ChannelsAsJson();
}

}  // namespace Core
}  // namespace Tarnweld
