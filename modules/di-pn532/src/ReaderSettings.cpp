/*
 * Fills the reader's settings from one section of the configuration and falls back entry by entry.
 * Read() looks up the entries through Entry(), and a missing, mistyped or out-of-range one leaves
 * the member as it was and logs a line that names the value kept. The delays share ReadDelay(),
 * driven by a table of keys and bounds. FormatBinaryData() gives the text form of an identifier
 * for these lines.
 */
#include "tarnweld/di-pn532/ReaderSettings.h"

#include <cstdio>
#include <sstream>

#include <exception>

namespace Tarnweld {
namespace DeviceInterfaces {
namespace PN532 {

namespace {

using Level = Log::LogLevel;

// The entry, or null when the section or the key is missing.
const rapidjson::Value* Entry(const Config& config, const char* key)
{
    try {
        return &config.GetConfigEntry(SReaderSettings::kSection, key);
    } catch (const std::exception&) {  // a missing section or key
        return nullptr;
    }
}

struct SDelay {
    const char* key;
    unsigned* value;
    unsigned minimum;  // 0: no lower bound
    unsigned maximum;
};

void ReadDelay(const Config& config, const SDelay& delay, const SReaderSettings::TLog& log)
{
    const std::string key = delay.key;
    const auto* entry = Entry(config, delay.key);
    std::string warning;
    // IsUint() is false for negative numbers, fractions, strings and numbers beyond 32 bits, so
    // these get the same warning as a missing entry. It must come first, as GetUint() needs an
    // unsigned value.
    if (entry == nullptr || !entry->IsUint()) {
        warning = "Can't load '" + key + "' from config. Using default [";
    } else if (entry->GetUint() > delay.maximum) {
        warning = "'" + key + "' from config greater than maximum. Using default [";
    } else if (entry->GetUint() < delay.minimum) {
        warning = "'" + key + "' from config lower than minimum. Using default [";
    } else {
        *delay.value = entry->GetUint();
        return;
    }
    log(warning + std::to_string(*delay.value) + "]", Level::WARN);
}

}  // namespace

const SReaderSettings::TBytes SReaderSettings::kDefaultApplicationId = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

void SReaderSettings::Read(const Config& config, const TLog& log)
{
    const auto* connection = Entry(config, "connection_string");
    if (connection != nullptr && connection->IsString()) {
        connectionString.assign(connection->GetString(), connection->GetStringLength());
    } else {
        log("Can't load 'connection_string' from config. Using default [" + connectionString + "]", Level::WARN);
    }

    const auto* application = Entry(config, "application_id");
    if (application == nullptr || !application->IsString()) {
        log(FormatBinaryData("Can't load 'application_id' from config. Using default", applicationId), Level::INFO);
    } else {
        const std::string text(application->GetString(), application->GetStringLength());
        TBytes parsed;
        // Two characters make one byte, so 7 bytes need exactly 14 characters. With another length
        // parsed stays empty and the check below keeps the default.
        if (text.size() == 2 * kApplicationIdLength) {
            for (std::size_t at = 0; at < text.size(); at += 2) {
                // As a stream reads it: the leading hexadecimal digits of the
                // group count, a group without any gives 0.
                std::istringstream group(text.substr(at, 2));
                unsigned value = 0;
                if (!(group >> std::hex >> value)) {
                    value = 0;
                }
                parsed.push_back(static_cast<std::uint8_t>(value));
            }
        }
        if (parsed.size() == kApplicationIdLength) {
            applicationId = parsed;
        } else {
            log(FormatBinaryData("Invalid application id format from config. Using default", applicationId),
                Level::INFO);
        }
    }

    // The rows point at the members themselves, so ReadDelay() finds the default there and
    // overwrites it in place. Both bounds are inclusive: 500 is taken for the after-success delay,
    // 499 is not.
    const SDelay delays[] = {
        {"select_target_loop_delay_ms", &selectTargetLoopDelayMs, 0, 1000},
        {"after_success_read_delay_ms", &afterSuccessReadDelayMs, 500, 10000},
        {"retry_after_error_loop_delay_ms", &retryAfterErrorLoopDelayMs, 500, 10000},
    };
    for (const auto& delay : delays) {
        ReadDelay(config, delay, log);
    }
}

std::string FormatBinaryData(const std::string& text, const std::vector<std::uint8_t>& bytes)
{
    std::string hex;
    // Two digits and the terminating zero that snprintf writes.
    char digits[3];
    for (const auto byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", byte);
        hex += digits;
    }
    return text + ": 0x" + hex + " length: " + std::to_string(bytes.size());
}

}  // namespace PN532
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
