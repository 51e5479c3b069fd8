#pragma once

#include <string>
#include <vector>

#include "tarnweld/core/LogClient.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// Switches the LEDs off by calling the gateway daemon directly on the system
// bus, for the very end of the application, when the path through the hub
// may be gone: runs busClient + {"call", "gatewayd", "SetLed",
// {"led":<name>,"value":0}} for each LED in turn, as an argument list (never
// through a shell), waiting up to kCallTimeoutMs for each. The bus client is
// "ubus" on the gateway; tests name the bus double's client with its socket.
// A client that cannot be started or that fails is logged at ERROR per LED
// ("~TNAClient: Red LED (red:system): <reason>"); the others are still tried.
class BusLeds {
public:
    static constexpr int kCallTimeoutMs = 3000;

    struct SLed {
        std::string label;  // "Red", "Green", "Blue"
        std::string name;   // "red:system", ...
    };

    // Runs the calls; true when every one answered 0.
    static bool SwitchOff(const std::vector<std::string>& busClient, const std::vector<SLed>& leds,
                          Log::ILogClient& log);
    // {"led":"<name>","value":0}
    static std::string Message(const std::string& name);
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
