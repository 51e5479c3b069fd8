/*
 * Sorts a device event by its value into one of three list callbacks, each of which calls the
 * matching hook id by id. The list callbacks are virtual, so a subclass can put its own work
 * around the hooks, as DIBase does for lost devices. An exception from a hook ends the loop, and
 * the remaining ids are skipped.
 */
#include "tarnweld/core/DIEventCallback.h"

#include "tarnweld/core/EventExceptions.h"

namespace Tarnweld {

void DIEventCallback::DeviceDiscoveryCallback(const std::vector<std::string>& ids)
{
    for (const std::string& id : ids) {
        HandleDeviceDiscovery(id);
    }
}

void DIEventCallback::DeviceUpdateCallback(const std::vector<std::string>& ids)
{
    for (const std::string& id : ids) {
        HandleDeviceUpdate(id);
    }
}

void DIEventCallback::DeviceLostCallback(const std::vector<std::string>& ids)
{
    for (const std::string& id : ids) {
        HandleDeviceLost(id);
    }
}

void DIEventCallback::ServiceStartCallback()
{
    HandleServiceStart();
}

void DIEventCallback::ServiceStopCallback()
{
    HandleServiceStop();
}

void DIEventCallback::DeviceEventHandler(const DeviceEvent& event)
{
    switch (event.GetValue()) {
    // Accepted without a hook call, even if the event carries ids.
    case DeviceEvent::kNone:
        break;
    case DeviceEvent::kDevicesDiscovered:
        DeviceDiscoveryCallback(event.GetIds());
        break;
    case DeviceEvent::kDevicesUpdated:
        DeviceUpdateCallback(event.GetIds());
        break;
    case DeviceEvent::kDevicesLost:
        DeviceLostCallback(event.GetIds());
        break;
    default:
        throw DeviceEventCallbackTypeException();
    }
}

}  // namespace Tarnweld
