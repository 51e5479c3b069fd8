#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "tarnweld/core/DIBase.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/ktr540/KTR540.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace KTR540 {

// The KTR540 BLE module as a device interface: reports the module itself as
// "KTR540" (boot loader, protocol and firmware versions, and "boot", which
// changes with every start of the module), every BLE device it
// discovers as a "ble_device", and hands the raw commands that applications
// send to the engine.
class DIKTR540 : public DIBase {
public:
    static constexpr std::size_t kDefaultBleDeviceLimit = 64;

    DIKTR540();
    ~DIKTR540() override;

    std::string Version() override { return "0.1.0"; }
    // On the device's command thread; only appends to the engine's queue.
    void HandleDeviceCommands(const Device& device) override;

    // The engine's callbacks, on the engine's thread.
    void OnBootloaderReadyCallback(std::uint8_t major, std::uint8_t minor);
    void OnVersionCallback(std::uint16_t protocol, std::uint16_t firmware);
    void OnDeviceDiscoveredCallback(const std::string& address, std::int8_t rssi, std::vector<std::uint8_t> data);

    void StartDI();
    void StopDI();

protected:
    void Worker() override;
    void HandleDeviceLost(const std::string& id) override;

private:
    std::shared_ptr<KTR540> Engine();

    std::mutex engineMutex_;  // guards engine_ (the command threads read it)
    std::shared_ptr<KTR540> engine_;
    Device device_{"KTR540"};  // the engine's thread only, once started

    // Discovered devices registered with the hub and not yet lost: radio
    // input must not grow the hub's device table without bound.
    std::mutex bleDevicesMutex_;  // guards the members below
    std::unordered_set<std::string> bleDevices_;
    std::size_t bleDeviceLimit_ = kDefaultBleDeviceLimit;
    bool limitWarned_ = false;
    std::chrono::steady_clock::time_point lastLimitWarning_;
};

}  // namespace KTR540
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
