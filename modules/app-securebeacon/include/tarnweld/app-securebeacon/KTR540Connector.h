#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Tarnweld {
namespace Applications {
namespace SecureBeacon {

// Turns KTR540 module operations into raw commands: each operation is one
// command whose name is the decimal command id ("178") and whose value is the
// command's data bytes. The send callback carries them to the module (the
// application sends them through the hub to the KTR540 device interface).
class KTR540Connector {
public:
    using TSendCallback = std::function<void(const std::string& command, const std::vector<std::uint8_t>& value)>;

    // The module GPIO that drives the buzzer.
    static constexpr std::uint8_t kBuzzerPin = 10;

    KTR540Connector() = default;
    KTR540Connector(const KTR540Connector&) = delete;
    KTR540Connector& operator=(const KTR540Connector&) = delete;

    // Set before the first command; without a callback commands go nowhere.
    void SetSendDeviceCommandCallback(TSendCallback callback);

    void SendCommand(std::uint8_t id, const std::vector<std::uint8_t>& value);

    void SetRoleToBroadcaster();
    void SetAdvertisingData(const std::vector<std::uint8_t>& data);
    void SetBtAddress(const std::vector<std::uint8_t>& address);
    void SetTxPower(std::uint8_t index);
    // High byte first.
    void SetAdvertisingInterval(std::uint16_t intervalMs);
    void SetModuleConnectable(bool connectable);

    void EnableGPIO();
    void SetGPIOAsOutput();
    // The buzzer sounds while its pin is low.
    void EnableBuzzer();
    void DisableBuzzer();
    void InitializeBuzzer();
    // For each duration d: buzzer on, and for d > 0 d ms on, off, d ms off;
    // d = 0 only turns it off. Returns when the whole pattern has played.
    void SendBuzzerControl(const std::vector<std::uint16_t>& durationsMs);

private:
    TSendCallback send_;      // set before the connector is shared, read-only afterwards
    std::mutex buzzerMutex_;  // one buzzer pattern at a time
};

}  // namespace SecureBeacon
}  // namespace Applications
}  // namespace Tarnweld
