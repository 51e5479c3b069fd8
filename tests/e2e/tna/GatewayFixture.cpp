// Stands for the gateway device and the BLE module in the time-and-attendance
// end-to-end tests: once the hub has started it reports "QVH001-7" (the
// gateway, which takes "set_led <name>" commands) and "KTR540", and logs every
// command it receives as "command <id> <name> <value>".

#include <atomic>
#include <cstdint>
#include <string>

#include "tarnweld/core/DIBase.h"
#include "tarnweld/core/ModuleEntryPoints.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Fixture {

class TnaGatewayFixture : public DIBase {
public:
    TnaGatewayFixture() : DIBase("e2e-tna-gateway") {}
    ~TnaGatewayFixture() override { Stop(); }

    std::string Version() override { return "1.0.0"; }

protected:
    void Worker() override
    {
        bool reported = false;
        while (WorkerLoop(100)) {
            if (started_ && !reported) {
                for (const char* id : {"QVH001-7", "KTR540"}) {
                    Device device(id);
                    device.SetValidity(0xFFFFFFFF);
                    device.SetState("present", true);
                    SendDeviceReport(device);
                }
                reported = true;
            }
        }
    }

    void HandleDeviceCommands(const Device& device) override
    {
        for (const auto& command : device.Commands()) {
            std::string value;
            try {
                value = std::to_string(command.second.GetProperty<std::int32_t>());
            } catch (const std::exception&) {
                value = "?";
            }
            Log("command " + device.GetId() + " " + command.first + " " + value, Log::LogLevel::INFO);
        }
    }

    void HandleServiceStart() override { started_ = true; }

private:
    std::atomic<bool> started_{false};
};

}  // namespace Fixture
}  // namespace DeviceInterfaces
}  // namespace Tarnweld

TARNWELD_MODULE_ENTRY_POINTS(Tarnweld::DeviceInterfaces::Fixture::TnaGatewayFixture)
