#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarnweld/base/Timer.h"
#include "tarnweld/core/DIBase.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/core/LogLevel.h"
#include "tarnweld/securebeacon/FrameGenerator.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace SecureBeacon {

// Turns the gateway into a secure beacon: one "secure_beacon" device whose
// advertising structure and secure frame are rebuilt and reported at every
// frame interval. Frames need the deployment's master secret, loaded from
// the file that "master_secret_file" names; without it nothing is reported
// and every interval tries the file again.
class DISecureBeacon : public DIBase {
public:
    DISecureBeacon();
    ~DISecureBeacon() override;

    std::string Version() override { return "0.1.0"; }

    // Measured power for the TX power index; the default index's entry for an
    // index outside the table.
    std::int8_t MapTxPowerToRssiAt1m();
    void LogBinaryData(const std::string& text, const std::vector<std::uint8_t>& bytes,
                       const Log::LogLevel::ELogLevel& level);

protected:
    void Worker() override;

private:
    void ReadConfiguration();
    void GetPcbIdFromConfig();
    void GetUuidFromConfig();
    void GetTxPowerFromConfig();
    void GetFrameGenerationIntervalFromConfig();
    // True once the master secret is in the frame routines' store; logs an
    // ERROR for every new fault, not for the same fault again.
    bool EnsureMasterSecret();

    // Runs on the timer thread.
    void UpdateFrameCallback();

    static constexpr std::uint8_t kUuidLength = 16;
    static constexpr std::uint32_t kDefaultPcbId = 0xFFFFFFFF;
    static constexpr std::uint32_t kDefaultFrameIntervalMs = 20000;
    static constexpr std::uint8_t kDefaultTxPower = 4;
    static constexpr std::uint8_t kTxPowerLevels = 8;
    static const std::vector<std::uint8_t> kDefaultUuid;
    static const std::int8_t kRssiAt1m[kTxPowerLevels];

    // Set by the worker before the timer exists; from then on used by the
    // timer thread only.
    std::uint32_t pcbId_ = kDefaultPcbId;
    std::vector<std::uint8_t> uuid_ = kDefaultUuid;
    std::uint8_t txPower_ = kDefaultTxPower;
    std::uint32_t frameIntervalMs_ = kDefaultFrameIntervalMs;
    std::string masterSecretFile_;
    bool masterSecretLoaded_ = false;
    std::string lastSecretFault_;
    std::shared_ptr<FrameGenerator> generator_;
    Device device_;

    std::shared_ptr<ITimer> timer_;  // created last, released first
};

}  // namespace SecureBeacon
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
