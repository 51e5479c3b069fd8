/*
 * Ties an application's life to the hub: the constructor joins it, and the destructor ends the
 * worker before leaving. Device requests go out through the sender inherited from
 * AppEventCallback. A thrown std::exception and a missing reply end alike, as a logged warning and
 * an empty device, so callers test the result instead of catching.
 */
#include "tarnweld/core/AppBase.h"

#include <algorithm>
#include <exception>
#include <iostream>

#include "tarnweld/core/Channels.h"
#include "tarnweld/core/HubClient.h"
#include "tarnweld/ipc/Path.h"

namespace Tarnweld {
namespace Applications {

AppBase::AppBase(const std::string& name) : ModuleBase(name), AppEventCallback(name), applicationId_(name)
{
    JoinHub({"application", "AppBase", applicationId_, Core::Channels::ApplicationsRegister().name,
             Core::Channels::ApplicationsUnregister().name},
            *this);
}

AppBase::~AppBase()
{
    // The worker's hooks use the request sender and the patterns.
    CancelThread();
    LeaveHub();
}

Device AppBase::SendDeviceCommandsRequest(const Device& device)
{
    std::vector<Device> reply;
    try {
        reply = sender_->SendDeviceRequest({device});
    } catch (const std::exception& error) {
        Log(error.what(), Log::LogLevel::WARN);
        return Device();
    }
    if (reply.empty()) {
        Log("No reply from the hub for device " + device.GetId() + " within " +
                std::to_string(AppDeviceRequestSender::kTimeoutMs) + " ms",
            Log::LogLevel::WARN);
        return Device();
    }
    // One device went out, so the first of the reply is taken as its answer.
    return reply.front();
}

Device AppBase::SendDeviceDetailsRequest(const std::string& id)
{
    return SendDeviceCommandsRequest(Device(id));
}

void AppBase::FilterDeviceIdsVector(std::vector<std::string>& ids)
{
    ids.erase(std::remove_if(ids.begin(), ids.end(), [this](const std::string& id) { return !MatchDeviceId(id); }),
              ids.end());
}

void AppBase::ServiceStopCallback()
{
    HandleServiceStop();
    // Set after the hook, so HandleServiceStop() still runs with the worker marked alive.
    SetAlive(false);
}

}  // namespace Applications
}  // namespace Tarnweld
