#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tarnweld/core/AppDeviceMatching.h"
#include "tarnweld/core/AppDeviceRequestSender.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/core/EventCallbackCommon.h"

namespace Tarnweld {

// What an application hears about devices: the devices themselves, as the hub
// has them cached.
class IAppDeviceEventHandler {
public:
    virtual void HandleDeviceDiscovery(const Device& device) = 0;
    virtual void HandleDeviceUpdate(const Device& device) = 0;
    virtual void HandleDeviceLost(const Device& device) = 0;
    virtual ~IAppDeviceEventHandler() = default;
};

class IAppEventCallback : public IAppDeviceEventHandler, public virtual IServiceEventCallback {};

// Keeps the device events whose ids match the application's patterns and
// fetches the matching devices from the hub before calling the hooks.
class AppEventCallback : public IAppEventCallback, public EventCallbackCommon, public AppDeviceMatching {
public:
    explicit AppEventCallback(const std::string& name);
    ~AppEventCallback() override = default;

    // Requests the devices and calls the hook for every device of the reply,
    // in reply order; nothing when the hub did not answer in time.
    virtual void DeviceDiscoveryCallback(const std::vector<std::string>& ids);
    virtual void DeviceUpdateCallback(const std::vector<std::string>& ids);
    // No request: the hook gets a device that holds only the id.
    virtual void DeviceLostCallback(const std::vector<std::string>& ids);

    void ServiceStartCallback() override;
    void ServiceStopCallback() override;

    // Drops the ids that match no pattern; with none left, nothing happens.
    // Otherwise value 1 discovered, 2 updated, 3 lost; any other value throws
    // DeviceEventCallbackTypeException.
    void DeviceEventHandler(const DeviceEvent& event) override;

    // Device(id) for every id, in order, through the sender.
    std::vector<Device> SendDeviceRequest(const std::vector<std::string>& ids);

protected:
    std::shared_ptr<AppDeviceRequestSender> sender_;
};

}  // namespace Tarnweld
