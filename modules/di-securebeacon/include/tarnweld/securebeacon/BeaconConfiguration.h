#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarnweld/core/Config.h"
#include "tarnweld/core/LogClient.h"
#include "tarnweld/core/LogLevel.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace SecureBeacon {

// The entries of the "di-secure-beacon" section. Each reader returns the
// configured value, or logs its warning and returns the default it was
// given; a missing section or entry counts as a value of the wrong type.
namespace BeaconConfiguration {

constexpr const char* kSection = "di-secure-beacon";

std::uint32_t ReadPcbId(const Config& config, Log::ILogClient& log, std::uint32_t fallback);
std::vector<std::uint8_t> ReadUuid(const Config& config, Log::ILogClient& log,
                                   const std::vector<std::uint8_t>& fallback, std::size_t uuidLength);
std::uint8_t ReadTxPower(const Config& config, Log::ILogClient& log, std::uint8_t fallback, std::uint8_t limit);
std::uint32_t ReadFrameInterval(const Config& config, Log::ILogClient& log, std::uint32_t fallback);
// The path of the master secret file; empty (after an ERROR) when missing.
std::string ReadMasterSecretFile(const Config& config, Log::ILogClient& log);

}  // namespace BeaconConfiguration

// text + ": 0x" + two upper-case hexadecimal digits per byte + " length: " + count.
std::string FormatBinaryData(const std::string& text, const std::vector<std::uint8_t>& bytes);

}  // namespace SecureBeacon
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
