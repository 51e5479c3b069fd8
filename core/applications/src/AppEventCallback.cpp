/*
 * Turns one device event into hook calls, all within the call that delivers the event.
 * DeviceEventHandler narrows the ids to the matching ones and picks a callback by the event's
 * value. Discovery and update then wait for the hub's reply before their hooks run, while a loss
 * needs no reply.
 */
#include "tarnweld/core/AppEventCallback.h"

#include "tarnweld/core/EventExceptions.h"

namespace Tarnweld {

AppEventCallback::AppEventCallback(const std::string& name) : sender_(std::make_shared<AppDeviceRequestSender>(name)) {}

std::vector<Device> AppEventCallback::SendDeviceRequest(const std::vector<std::string>& ids)
{
    std::vector<Device> devices;
    devices.reserve(ids.size());
    for (const std::string& id : ids) {
        devices.emplace_back(id);
    }
    std::vector<Device> reply = sender_->SendDeviceRequest(devices);
    // A short reply is reported but not dropped: the hooks still run for the devices that came.
    // With 3 ids and no reply in time, the report says 0 of 3.
    if (reply.size() < devices.size()) {
        ReportEventProblem("the hub answered " + std::to_string(reply.size()) + " of " +
                           std::to_string(devices.size()) + " requested device(s) within " +
                           std::to_string(AppDeviceRequestSender::kTimeoutMs) + " ms");
    }
    return reply;
}

void AppEventCallback::DeviceDiscoveryCallback(const std::vector<std::string>& ids)
{
    for (const Device& device : SendDeviceRequest(ids)) {
        HandleDeviceDiscovery(device);
    }
}

void AppEventCallback::DeviceUpdateCallback(const std::vector<std::string>& ids)
{
    for (const Device& device : SendDeviceRequest(ids)) {
        HandleDeviceUpdate(device);
    }
}

void AppEventCallback::DeviceLostCallback(const std::vector<std::string>& ids)
{
    for (const std::string& id : ids) {
        HandleDeviceLost(Device(id));
    }
}

void AppEventCallback::ServiceStartCallback()
{
    HandleServiceStart();
}

void AppEventCallback::ServiceStopCallback()
{
    HandleServiceStop();
}

void AppEventCallback::DeviceEventHandler(const DeviceEvent& event)
{
    std::vector<std::string> ids = event.GetIds();
    std::vector<std::string> kept;
    for (std::string& id : ids) {
        if (MatchDeviceId(id)) {
            // ids is a local vector, so its strings can be moved out.
            kept.push_back(std::move(id));
        }
    }
    // Tested before the value, so an event with an unknown value and no matching id is ignored
    // instead of throwing.
    if (kept.empty()) {
        return;
    }
    switch (event.GetValue()) {
    case DeviceEvent::kDevicesDiscovered:
        DeviceDiscoveryCallback(kept);
        break;
    case DeviceEvent::kDevicesUpdated:
        DeviceUpdateCallback(kept);
        break;
    case DeviceEvent::kDevicesLost:
        DeviceLostCallback(kept);
        break;
    default:
        throw DeviceEventCallbackTypeException();
    }
}

}  // namespace Tarnweld
