#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tarnweld/core/Config.h"
#include "tarnweld/core/LogLevel.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace PN532 {

// The reader's settings from the section "di-pn532" of the module's
// configuration. A missing, mistyped or out-of-range entry keeps the value
// in force and logs a warning that names the key.
struct SReaderSettings {
    using TBytes = std::vector<std::uint8_t>;
    using TLog = std::function<void(const std::string&, Log::LogLevel::ELogLevel)>;

    static constexpr const char* kSection = "di-pn532";
    static constexpr std::size_t kApplicationIdLength = 7;
    static constexpr const char* kDefaultConnectionString = "pn532_uart:/dev/";
    static const TBytes kDefaultApplicationId;  // F0 01 02 03 04 05 06

    std::string connectionString = kDefaultConnectionString;
    TBytes applicationId = kDefaultApplicationId;
    unsigned selectTargetLoopDelayMs = 200;
    unsigned afterSuccessReadDelayMs = 2000;
    unsigned retryAfterErrorLoopDelayMs = 3000;

    // Reads the entries in order: connection string, application identifier,
    // then the three delays.
    void Read(const Config& config, const TLog& log);
};

// "<text>: 0x<two upper-case hex digits per byte> length: <count>".
std::string FormatBinaryData(const std::string& text, const std::vector<std::uint8_t>& bytes);

}  // namespace PN532
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
