#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarnweld/app-securebeacon/KTR540Connector.h"
#include "tarnweld/core/AppBase.h"
#include "tarnweld/core/Config.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/core/LogClient.h"
#include "tarnweld/core/LogLevel.h"

namespace Tarnweld {
namespace Applications {
namespace SecureBeacon {

// Broadcasts the gateway's secure beacon through the KTR540 BLE module. Once
// the module device is discovered, the next secure beacon report configures
// the module as a non-connectable broadcaster with a random static address;
// from then on every report reprograms its advertising data. A module that
// restarts (its "boot" state changes) or is lost and found again has
// forgotten all that: it is configured again at once from the stored report.
// All module commands travel as raw device commands through the hub to
// "KTR540".
class AppSecureBeacon : public AppBase {
public:
    // The application's copy of one secure beacon report.
    struct SSecureBeacon {
        std::string id;
        std::vector<std::uint8_t> advertisingFrame;
        std::vector<std::uint8_t> secureData;
        std::uint16_t major = 0;
        std::uint16_t minor = 0;
        std::uint8_t txPower = 0;
    };

    static constexpr std::uint32_t kMinimumIntervalMs = 20;
    static constexpr std::uint32_t kMaximumIntervalMs = 10240;
    static constexpr std::uint32_t kDefaultIntervalMs = 600;
    static constexpr const char* kModuleDeviceId = "KTR540";
    static constexpr const char* kBeaconIdPattern = "(^[a-f0-9]{8}$)";
    static constexpr const char* kConfigSection = "app-secure-beacon";
    // The module needs this long after its discovery before it takes commands.
    static constexpr std::chrono::milliseconds kModuleSettleTime{2000};

    AppSecureBeacon();
    ~AppSecureBeacon() override;

    std::string Version() override { return "0.1.1"; }

    // The connector's send callback: one raw command to the module device.
    void SendDeviceCommand(const std::string& name, const std::vector<std::uint8_t>& value);

    // The advertising frame followed by the secure data.
    static std::vector<std::uint8_t> SetupBLEFrame(const SSecureBeacon& beacon);
    // Six bytes from the system's random source, the two top bits of the
    // first set (a random static address).
    std::vector<std::uint8_t> GenerateRandomBtAddress();
    void LogBinaryData(const std::string& text, const std::vector<std::uint8_t>& bytes,
                       const Log::LogLevel::ELogLevel& level);
    // text + ": 0x" + two upper-case hexadecimal digits per byte + " length: " + count.
    static std::string FormatBinaryData(const std::string& text, const std::vector<std::uint8_t>& bytes);

    // "advertising_interval_ms" of the section, or the default after a warning.
    static std::uint16_t ReadAdvertisingInterval(const Config& config, Log::ILogClient& log);
    // count bytes of the system's random source (getrandom); throws
    // Exception("AppSecureBeacon", ...) when the source fails.
    static std::vector<std::uint8_t> RandomBytes(std::size_t count);
    // Waits total in short slices while keepGoing() holds; true when the whole
    // time passed.
    static bool Pause(std::chrono::milliseconds total, const std::function<bool()>& keepGoing);

protected:
    void Worker() override;
    void HandleDeviceDiscovery(const Device& device) override;
    void HandleDeviceUpdate(const Device& device) override;
    void HandleDeviceLost(const Device& device) override;

private:
    void GetAdvertisingIntervalFromConfig();
    void ReadConfiguration();
    void InitializeKTR540();
    void OnKTR540Discovered(const Device& device);
    // The module forgot its configuration: a new connector after the pause,
    // and the configuration again.
    void ForgetKTR540();
    bool ConfigureKTR540(const SSecureBeacon& beacon);
    void OnSecureBeaconDeviceUpdate(const Device& device);
    void HandleDevice(const Device& device);

    // Everything below is used on the worker thread only.
    std::uint16_t advertisingInterval_ = kDefaultIntervalMs;
    std::shared_ptr<KTR540Connector> connector_;
    bool configured_ = false;
    bool reconfigure_ = false;  // configured before and since restarted: again as soon as it can be
    std::string moduleBoot_;    // the module's "boot" state last seen
    SSecureBeacon storedBeacon_;
};

// A new beacon from the device: empty unless the device is a valid
// "secure_beacon"; then its id, and its frames, major, minor and TX power when
// it carries "advertising_frame". The left operand is not used. Throws the
// device property errors for a state of an unexpected type.
AppSecureBeacon::SSecureBeacon operator<<(AppSecureBeacon::SSecureBeacon& beacon, const Device& device);

}  // namespace SecureBeacon
}  // namespace Applications
}  // namespace Tarnweld
