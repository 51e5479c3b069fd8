/*
 * Hands device commands to a registered callback, addressed to the configured gateway device. The
 * id and the callback are set separately under one mutex, and SendCommand works on copies of both.
 */
#include "tarnweld/tna/DIUbusGatewayConnector.h"

#include <cstdint>

#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

void DIUbusGatewayConnector::SetGatewayDeviceId(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    gatewayDeviceId_ = id;
}

void DIUbusGatewayConnector::RegisterCommandCallback(TCommandCallback callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
}

void DIUbusGatewayConnector::SendCommand(const std::string& command, int value)
{
    std::string id;
    TCommandCallback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = gatewayDeviceId_;
        callback = callback_;
    }
    // A missing callback is an error, but a missing id drops the command silently, so the caller
    // cannot tell that nothing was sent.
    if (!callback) {
        throw Exception("DIUbusGatewayConnector", "send command procedure not set!!");
    }
    if (id.empty()) {
        return;
    }
    Device device(id);
    device.SetCommand(command, static_cast<std::int32_t>(value));
    // Called without the lock: the callback may take its time on the hub.
    callback(device);
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
