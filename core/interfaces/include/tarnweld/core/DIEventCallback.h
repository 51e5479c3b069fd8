#pragma once

#include <string>
#include <vector>

#include "tarnweld/core/EventCallbackCommon.h"

namespace Tarnweld {

// What a device interface hears about devices: only their ids.
class IDIDeviceEventHandler {
public:
    virtual void HandleDeviceDiscovery(const std::string& id) = 0;
    virtual void HandleDeviceUpdate(const std::string& id) = 0;
    virtual void HandleDeviceLost(const std::string& id) = 0;
    virtual ~IDIDeviceEventHandler() = default;
};

class IDIEventCallback : public IDIDeviceEventHandler, public virtual IServiceEventCallback {};

// Turns the hub's system events into the device interface's hooks.
class DIEventCallback : public IDIEventCallback, public EventCallbackCommon {
public:
    // One hook call per id, in the event's order.
    virtual void DeviceDiscoveryCallback(const std::vector<std::string>& ids);
    virtual void DeviceUpdateCallback(const std::vector<std::string>& ids);
    virtual void DeviceLostCallback(const std::vector<std::string>& ids);

    void ServiceStartCallback() override;
    void ServiceStopCallback() override;

    // Value 1 discovered, 2 updated, 3 lost, 0 nothing; any other value throws
    // DeviceEventCallbackTypeException.
    void DeviceEventHandler(const DeviceEvent& event) override;
};

}  // namespace Tarnweld
