/*
 * Turns the module's configuration entries into values the beacon can use, replacing an unusable
 * entry with a fallback from the caller. Each reader looks its entry up through one helper that
 * yields null for a missing section or entry, then checks the JSON type before reading the value
 * and logs when it rejects something. The readers share no state and may run in any order. The
 * secret file's path has no fallback, so its reader returns an empty string and logs an error
 * instead of a warning.
 */
#include "tarnweld/securebeacon/BeaconConfiguration.h"

#include <exception>

namespace Tarnweld {
namespace DeviceInterfaces {
namespace SecureBeacon {

namespace {

using Level = Log::LogLevel;

// The entry, or null when the section or the entry is missing.
const rapidjson::Value* Entry(const Config& config, const char* name)
{
    // A missing entry surfaces as an exception here and becomes null, so that the readers treat
    // "absent" and "wrong type" in one condition. The pointer refers to the configuration's own
    // value, so it may be used only while config lives.
    try {
        return &config.GetConfigEntry(BeaconConfiguration::kSection, name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The value of the leading hexadecimal digits of a character pair; 0 when
// the first is none.
std::uint8_t PairValue(char first, char second)
{
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    const int high = digit(first);
    if (high < 0) {
        return 0;
    }
    const int low = digit(second);
    // A bad second character leaves the first digit's value unshifted: "1z" gives 0x01, while "1f"
    // gives (1 << 4) | 15 = 0x1F.
    return static_cast<std::uint8_t>(low < 0 ? high : (high << 4) | low);
}

}  // namespace

// Gives two upper-case digits per byte, so leading zeros stay visible: the text "id" with the
// bytes 0x0A and 0xFF becomes "id: 0x0AFF length: 2".
std::string FormatBinaryData(const std::string& text, const std::vector<std::uint8_t>& bytes)
{
    static const char* kDigits = "0123456789ABCDEF";
    std::string line = text + ": 0x";
    for (std::uint8_t byte : bytes) {
        line += kDigits[byte >> 4];
        line += kDigits[byte & 0x0F];
    }
    return line + " length: " + std::to_string(bytes.size());
}

namespace BeaconConfiguration {

std::uint32_t ReadPcbId(const Config& config, Log::ILogClient& log, std::uint32_t fallback)
{
    const rapidjson::Value* value = Entry(config, "pcb_id");
    // Negative numbers, fractions and strings fail this type check and take the fallback.
    if (value == nullptr || !value->IsUint64()) {
        log.Log("Can't load 'pcb_id' from config. Using default [" + std::to_string(fallback) + "]", Level::WARN);
        return fallback;
    }
    // Larger numbers are not refused but cut to their low 32 bits: 8589934847 is 2 * 4294967296 +
    // 255 and yields 255.
    return static_cast<std::uint32_t>(value->GetUint64() & 0xFFFFFFFFu);
}

std::vector<std::uint8_t> ReadUuid(const Config& config, Log::ILogClient& log,
                                   const std::vector<std::uint8_t>& fallback, std::size_t uuidLength)
{
    const rapidjson::Value* value = Entry(config, "uuid");
    if (value == nullptr || !value->IsString()) {
        log.Log(FormatBinaryData("Can't load 'uuid' from config. Using default", fallback), Level::WARN);
        return fallback;
    }
    const std::string text(value->GetString(), value->GetStringLength());
    // The exact length must be known before the loop reads characters 2 * i and 2 * i + 1. For 16
    // bytes that means 32 characters, so a text with hyphens (36 characters) falls back.
    if (text.size() != 2 * uuidLength) {
        log.Log(FormatBinaryData("Invalid uuid format from config. Using default", fallback), Level::WARN);
        return fallback;
    }
    std::vector<std::uint8_t> uuid;
    for (std::size_t i = 0; i < uuidLength; ++i) {
        uuid.push_back(PairValue(text[2 * i], text[2 * i + 1]));
    }
    return uuid;
}

std::uint8_t ReadTxPower(const Config& config, Log::ILogClient& log, std::uint8_t fallback, std::uint8_t limit)
{
    const rapidjson::Value* value = Entry(config, "tx_power");
    const std::string usingDefault = " Using default [" + std::to_string(fallback) + "]";
    if (value == nullptr || !value->IsUint()) {
        log.Log("Can't load 'tx_power' from config." + usingDefault, Level::WARN);
        return fallback;
    }
    // The limit is exclusive because it is the number of levels: with a limit of 8, 7 is accepted
    // and 8 is refused. Limit and fallback being bytes, the accepted value also fits the return
    // type.
    if (value->GetUint() >= limit) {
        log.Log("'tx_power' from config greater than maximum." + usingDefault, Level::WARN);
        return fallback;
    }
    return static_cast<std::uint8_t>(value->GetUint());
}

std::uint32_t ReadFrameInterval(const Config& config, Log::ILogClient& log, std::uint32_t fallback)
{
    const rapidjson::Value* value = Entry(config, "frame_generation_interval_ms");
    const std::string usingDefault = " Using default [" + std::to_string(fallback) + "]";
    // A negative number such as -5 already fails here and logs the "Can't load" text; the check
    // for 0 below sees unsigned values only.
    if (value == nullptr || !value->IsUint()) {
        log.Log("Can't load 'frame_generation_interval_ms' from config." + usingDefault, Level::WARN);
        return fallback;
    }
    // A period of 0 would make the frame timer spin.
    if (value->GetUint() == 0) {
        log.Log("'frame_generation_interval_ms' from config must be greater than 0." + usingDefault, Level::WARN);
        return fallback;
    }
    return value->GetUint();
}

std::string ReadMasterSecretFile(const Config& config, Log::ILogClient& log)
{
    const rapidjson::Value* value = Entry(config, "master_secret_file");
    // An empty path counts as missing, so that callers need to test only for an empty result.
    if (value == nullptr || !value->IsString() || value->GetStringLength() == 0) {
        log.Log(
            "Can't load 'master_secret_file' from config. No secure frames are generated without the master "
            "secret",
            Level::ERROR);
        return {};
    }
    return std::string(value->GetString(), value->GetStringLength());
}

}  // namespace BeaconConfiguration

}  // namespace SecureBeacon
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
