// A device interface for the end-to-end tests of app-securebeacon: it reports
// the device "beacon-script", and every command sent to that device makes it
// report one "secure_beacon" device built from the command's values ("id",
// and when given "advertising_frame", "secure_data", "major", "minor",
// "tx_power"), so a test decides exactly which reports the application sees.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnweld/core/DIBase.h"
#include "tarnweld/core/ModuleEntryPoints.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Fixture {

class ScriptedBeacons : public DIBase {
public:
    ScriptedBeacons() : DIBase("e2e-scripted-beacons") {}
    ~ScriptedBeacons() override { Stop(); }

    std::string Version() override { return "1.0.0"; }

protected:
    void Worker() override
    {
        // Reported again now and then, so that the hub knows the device
        // whenever a test starts sending it commands.
        Device script("beacon-script");
        script.SetValidity(0xFFFFFFFFu);
        script.SetState("ready", true);
        auto next = std::chrono::steady_clock::now();
        while (WorkerLoop(100)) {
            if (std::chrono::steady_clock::now() >= next) {
                SendDeviceReport(script);
                next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            }
        }
    }

    // On the command thread of "beacon-script".
    void HandleDeviceCommands(const Device& command) override
    {
        if (command.GetId() != "beacon-script" || !command.HasCommand("id")) {
            Log("script command without an id ignored", Log::LogLevel::ERROR);
            return;
        }
        Device beacon(command.GetCommand("id").GetProperty<std::string>());
        beacon.SetType("secure_beacon");
        beacon.SetValidity(0xFFFFFFFFu);
        for (const char* name : {"advertising_frame", "secure_data"}) {
            if (command.HasCommand(name)) {
                beacon.SetState(name, command.GetCommand(name).GetProperty<std::vector<std::uint8_t>>());
            }
        }
        for (const char* name : {"major", "minor"}) {
            if (command.HasCommand(name)) {
                beacon.SetState(name, command.GetCommand(name).GetProperty<std::uint32_t>());
            }
        }
        if (command.HasCommand("tx_power")) {
            beacon.SetState("tx_power", command.GetCommand("tx_power").GetProperty<std::int32_t>());
        }
        SendDeviceReport(beacon);
        Log("reported " + beacon.GetId(), Log::LogLevel::INFO);
    }
};

}  // namespace Fixture
}  // namespace DeviceInterfaces
}  // namespace Tarnweld

TARNWELD_MODULE_ENTRY_POINTS(Tarnweld::DeviceInterfaces::Fixture::ScriptedBeacons)
