#pragma once

#include <mutex>
#include <set>
#include <string>

#include "tarnweld/core/LogClientProxy.h"
#include "tarnweld/serializer/Json.h"

// The hub's picture of who is attached: registered applications, registered
// device interfaces and the devices each interface registered. Names only;
// device state lives in the device cache.
namespace Tarnweld::Core::Topology {

class TopologyItem {
public:
    explicit TopologyItem(const std::string& name) : name_(name) {}
    const std::string& GetName() const { return name_; }

private:
    std::string name_;
};

// Orders items by name, byte-wise; also compares an item with a bare name,
// so that sets can be searched without building an item.
struct ByName {
    using is_transparent = void;
    bool operator()(const TopologyItem& left, const TopologyItem& right) const
    {
        return left.GetName() < right.GetName();
    }
    bool operator()(const TopologyItem& left, const std::string& right) const { return left.GetName() < right; }
    bool operator()(const std::string& left, const TopologyItem& right) const { return left < right.GetName(); }
};

class Device : public TopologyItem {
public:
    using TopologyItem::TopologyItem;
};

// An interface id and the ordered set of its devices.
class Interface : public TopologyItem, public std::set<Device, ByName> {
public:
    explicit Interface(const std::string& id) : TopologyItem(id) {}
    virtual ~Interface() = default;

    Interface(const Interface&) = default;
    Interface& operator=(const Interface&) = default;
    Interface(Interface&&) = default;
    Interface& operator=(Interface&&) = default;
};

// Changed by the hub's registration handlers on their poll threads, read by
// plug-ins through the hub; every operation takes the one mutex. Warnings go
// to the log client at WARN.
class Topology : public Log::LogClientProxy {
public:
    Topology();
    ~Topology() override = default;

    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;

    // Warns "application already registered: <id>" for a known id.
    void AddApplication(const std::string& applicationId);
    // Warns "interface already registered: <id>" for a known id.
    void AddInterface(const std::string& interfaceId);
    // A device already listed stays once. Warns
    // "Device interface not found in topology: <interface id>" and changes
    // nothing when the interface is unknown.
    void AddDevice(const std::string& interfaceId, const std::string& deviceId);

    void RemoveApplication(const std::string& applicationId);
    // Removes the interface together with its devices.
    void RemoveInterface(const std::string& interfaceId);
    // Warns "Device interface not found in topology: <interface id>" when the
    // interface is unknown; an unknown device is ignored.
    void RemoveDevice(const std::string& interfaceId, const std::string& deviceId);
    // Removes the device from the first interface, in name order, that lists
    // it. Warns "Unable to find device in topology: <id>" when none does.
    void RemoveDevice(const std::string& deviceId);

    // Replaces the document with
    // {"applications": [<id>, ...], "interfaces": {<id>: [<device id>, ...], ...}},
    // every list sorted by name.
    void GetTopology(Serializer::Json& json) const;
    Serializer::Json GetTopology() const;

private:
    // Guards applications_, interfaces_ and every interface's device set.
    // Warnings are logged after it is released.
    mutable std::mutex mutex_;
    std::set<TopologyItem, ByName> applications_;
    std::set<Interface, ByName> interfaces_;
};

}  // namespace Tarnweld::Core::Topology
