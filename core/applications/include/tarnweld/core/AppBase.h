#pragma once

#include <string>
#include <vector>

#include "tarnweld/core/AppEventCallback.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/core/ModuleBase.h"

namespace Tarnweld {
namespace Applications {

// The base of every application: it registers the application with the hub,
// keeps the device events whose ids match the application's patterns, fetches
// those devices from the hub for the hooks, and sends commands to devices.
//
// A concrete application adds its patterns with AddDeviceMatchPattern() (in
// its constructor), implements Worker(), looping while WorkerLoop(t) is true,
// and overrides the hooks it needs. All hooks run on the worker thread.
class AppBase : public Modules::ModuleBase, public AppEventCallback {
public:
    // Registers the application id name with the hub (blocks until the hub
    // answers or the bounded retries are spent) and subscribes to the hub's
    // system events.
    explicit AppBase(const std::string& name);
    AppBase(const AppBase&) = delete;
    AppBase& operator=(const AppBase&) = delete;
    // Unregisters the application.
    ~AppBase() override;

    using ModuleBase::WorkerLoop;

    // Sends the device, with the commands to carry out, to the hub and
    // returns the hub's copy of it (the state last reported). When no answer
    // comes within the time-out or the request fails, logs a WARN and returns
    // an empty device (IsValid() false). Callable from any thread.
    Device SendDeviceCommandsRequest(const Device& device);
    // The device's current state: SendDeviceCommandsRequest(Device(id)).
    // An id the hub does not know comes back as a device with only that id.
    Device SendDeviceDetailsRequest(const std::string& id);

    // Removes the ids that match no pattern; the others keep their order.
    void FilterDeviceIdsVector(std::vector<std::string>& ids);

    // Runs HandleServiceStop(), then ends the worker at its next WorkerLoop().
    void ServiceStopCallback() override;
    void HandleServiceStart() override {}
    void HandleServiceStop() override {}
    void HandleDeviceDiscovery(const Device&) override {}
    void HandleDeviceUpdate(const Device&) override {}
    void HandleDeviceLost(const Device&) override {}

    const std::string& GetApplicationId() const { return applicationId_; }

private:
    const std::string applicationId_;
};

}  // namespace Applications
}  // namespace Tarnweld
