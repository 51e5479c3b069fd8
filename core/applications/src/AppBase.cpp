#include "tarnweld/core/AppBase.h"

#include <algorithm>
#include <exception>
#include <iostream>

#include "tarnweld/core/HubClient.h"
#include "tarnweld/ipc/Path.h"

namespace Tarnweld {
namespace Applications {

AppBase::AppBase(const std::string& name) : ModuleBase(name), AppEventCallback(name), applicationId_(name)
{
    const Modules::SHubReply reply = Modules::RequestFromHub(
        Modules::HubChannelAddress("core/applications/register"), applicationId_, Modules::kRegistrationPolicy, *this);
    if (!reply.answered) {
        Log("The hub never answered the registration of application " + applicationId_, Log::LogLevel::ERROR);
    }

    eventSubscriber_ = std::make_shared<Socket::ZMQ::Subscribe>(
        Socket::ZMQ::PathFromString(Modules::HubChannelAddress("core/system"), false));
    sockets_.AddSocket(eventSubscriber_, [this]() { Modules::DispatchSystemEvents(*this, *eventSubscriber_, *this); });
    sockets_.PollPrepare();
}

AppBase::~AppBase()
{
    // The worker's hooks use the request sender and the patterns.
    CancelThread();
    try {
        const Modules::SHubReply reply =
            Modules::RequestFromHub(Modules::HubChannelAddress("core/applications/unregister"), applicationId_,
                                    Modules::kUnregistrationPolicy, *this);
        if (!reply.answered) {
            Log("The hub never answered the unregistration of application " + applicationId_, Log::LogLevel::WARN);
        }
    } catch (const std::exception& error) {
        std::cerr << ("AppBase " + applicationId_ + ": unregistration failed: " + error.what() + "\n") << std::flush;
    }
}

bool AppBase::WorkerLoop(int timeoutMs)
{
    return sockets_.Poll(timeoutMs) && IsThreadAlive();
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
    SetAlive(false);
}

}  // namespace Applications
}  // namespace Tarnweld
