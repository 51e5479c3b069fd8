/*
 * Keeps two sets ordered by name, one of applications and one of interfaces that are themselves
 * sets of devices, and renders both as JSON. Operations that can warn change the sets in an inner
 * locked scope, note the outcome in a local flag and log once the scope has ended. Reading works
 * the same way: the text is written under the lock and parsed after it, so the lock covers the
 * sets but neither logging nor parsing.
 */
#include "Topology.h"

#include <utility>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Tarnweld::Core::Topology {

Topology::Topology() : Log::LogClientProxy("Topology") {}

void Topology::AddApplication(const std::string& applicationId)
{
    bool inserted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inserted = applications_.emplace(applicationId).second;
    }
    if (!inserted) {
        Log("application already registered: " + applicationId, Log::LogLevel::WARN);
    }
}

void Topology::AddInterface(const std::string& interfaceId)
{
    bool inserted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // For a known id emplace leaves the existing entry alone, so registering an interface
        // again keeps the devices already listed under it.
        inserted = interfaces_.emplace(interfaceId).second;
    }
    if (!inserted) {
        Log("interface already registered: " + interfaceId, Log::LogLevel::WARN);
    }
}

void Topology::AddDevice(const std::string& interfaceId, const std::string& deviceId)
{
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = interfaces_.find(interfaceId);
        if (it != interfaces_.end()) {
            found = true;
            // Set elements are immutable in place: take the interface out,
            // change its device set and put it back.
            auto node = interfaces_.extract(it);
            node.value().emplace(deviceId);
            // The name, which is the sort key, has not changed, so the node returns to its old
            // position. Without this line the interface and its devices would be destroyed with
            // the node.
            interfaces_.insert(std::move(node));
        }
    }
    if (!found) {
        Log("Device interface not found in topology: " + interfaceId, Log::LogLevel::WARN);
    }
}

void Topology::RemoveApplication(const std::string& applicationId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // ByName is transparent, so find accepts the bare string and erase gets the iterator. An
    // unknown id is passed over without a warning.
    auto it = applications_.find(applicationId);
    if (it != applications_.end()) {
        applications_.erase(it);
    }
}

void Topology::RemoveInterface(const std::string& interfaceId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = interfaces_.find(interfaceId);
    if (it != interfaces_.end()) {
        interfaces_.erase(it);
    }
}

void Topology::RemoveDevice(const std::string& interfaceId, const std::string& deviceId)
{
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = interfaces_.find(interfaceId);
        if (it != interfaces_.end()) {
            found = true;
            auto node = interfaces_.extract(it);
            auto device = node.value().find(deviceId);
            // Erasing end() is undefined, hence the check; the interface goes back in either case.
            if (device != node.value().end()) {
                node.value().erase(device);
            }
            interfaces_.insert(std::move(node));
        }
    }
    if (!found) {
        Log("Device interface not found in topology: " + interfaceId, Log::LogLevel::WARN);
    }
}

void Topology::RemoveDevice(const std::string& deviceId)
{
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = interfaces_.begin(); it != interfaces_.end(); ++it) {
            if (it->find(deviceId) != it->end()) {
                found = true;
                auto node = interfaces_.extract(it);
                node.value().erase(node.value().find(deviceId));
                interfaces_.insert(std::move(node));
                // Extracting the node invalidated the iterator, so the loop must not advance it.
                // If interfaces "a" and "b" both list "d1", only the entry under "a" goes.
                break;
            }
        }
    }
    if (!found) {
        Log("Unable to find device in topology: " + deviceId, Log::LogLevel::WARN);
    }
}

void Topology::GetTopology(Serializer::Json& json) const
{
    // Declared outside the locked scope because the text is still needed after the lock is
    // released.
    rapidjson::StringBuffer buffer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        const auto writeName = [&writer](const std::string& name) {
            // The explicit length keeps a name whole even if it contains a null character.
            writer.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
        };
        // With no applications and an interface "if1" holding "d1" and "d2", the text becomes
        // {"applications":[],"interfaces":{"if1":["d1","d2"]}}.
        writer.StartObject();
        writer.Key("applications");
        writer.StartArray();
        for (const TopologyItem& application : applications_) {
            writeName(application.GetName());
        }
        writer.EndArray();
        writer.Key("interfaces");
        writer.StartObject();
        for (const Interface& interface : interfaces_) {
            writer.Key(interface.GetName().c_str(), static_cast<rapidjson::SizeType>(interface.GetName().size()));
            writer.StartArray();
            for (const Device& device : interface) {
                writeName(device.GetName());
            }
            writer.EndArray();
        }
        writer.EndObject();
        writer.EndObject();
    }
    json.Deserialize(std::string(buffer.GetString(), buffer.GetSize()));
}

Serializer::Json Topology::GetTopology() const
{
    Serializer::Json json;
    // The overload takes the lock itself; std::mutex is not recursive, so it must not be held
    // here.
    GetTopology(json);
    return json;
}

}  // namespace Tarnweld::Core::Topology
