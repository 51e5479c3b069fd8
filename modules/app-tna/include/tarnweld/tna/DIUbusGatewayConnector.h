#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "tarnweld/core/Device.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// Sends device commands to the gateway device through the hub: the command
// callback forwards them as device command requests.
class DIUbusGatewayConnector {
public:
    using TCommandCallback = std::function<void(const Device&)>;

    DIUbusGatewayConnector() = default;
    explicit DIUbusGatewayConnector(const std::string& id) : gatewayDeviceId_(id) {}

    void SetGatewayDeviceId(const std::string& id);
    // Replaces the callback.
    void RegisterCommandCallback(TCommandCallback callback);

    // Throws Exception("DIUbusGatewayConnector", ...) without a callback;
    // does nothing while the gateway device id is empty.
    void SendCommand(const std::string& command, int value);

private:
    // Set by the application's thread, read by the LED threads.
    std::mutex mutex_;
    std::string gatewayDeviceId_;  // guarded by mutex_
    TCommandCallback callback_;    // guarded by mutex_
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
