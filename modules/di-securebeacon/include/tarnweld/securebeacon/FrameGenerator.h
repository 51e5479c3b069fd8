#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace Tarnweld {
namespace DeviceInterfaces {
namespace SecureBeacon {

// Builds the two byte strings a secure beacon broadcasts: the iBeacon
// advertising structure and the offline secure frame that carries the UTC
// half-minute of the day under the key of the current UTC day.
//
// Header bytes, major and minor come from the system's cryptographic random
// source. The frame routines it calls are not re-entrant; every call into
// them holds SecurityRoutinesLock() (see MasterSecret.h).
class FrameGenerator {
public:
    static constexpr std::size_t kSecureFrameLength = 29;
    static constexpr std::size_t kHeaderLength = 9;

    FrameGenerator(std::uint32_t pcbId, std::vector<std::uint8_t> uuid, std::int8_t measuredPower);
    FrameGenerator(const FrameGenerator&) = delete;
    FrameGenerator& operator=(const FrameGenerator&) = delete;

    std::uint16_t GetMajor() const { return major_; }
    std::uint16_t GetMinor() const { return minor_; }

    // False when the random source failed; the buffer is then undefined.
    static bool FillBufferWithRandom(std::uint8_t* buffer, std::size_t count);
    // B6, 0x40 | high nibble of the half-minute, its low byte.
    static void GenerateDataToEncrypt(std::uint8_t* out, unsigned hour, unsigned minute, unsigned second);

    // The 29-byte secure frame for now; empty when no random bytes were
    // available.
    std::vector<std::uint8_t> GenerateSecureData();
    // The same for a given moment (seconds since the epoch, taken as UTC).
    std::vector<std::uint8_t> GenerateSecureDataAt(std::time_t now);
    std::vector<std::uint8_t> GenerateAdvertisingFrame() const;

private:
    std::uint16_t RandomWord();

    const std::uint32_t pcbId_;
    const std::vector<std::uint8_t> uuid_;
    const std::int8_t measuredPower_;
    std::uint16_t major_ = 0;
    std::uint16_t minor_ = 0;
    std::uint8_t lastDayOfMonth_ = 0;  // 0 until the first secure frame
};

// Lower-case hexadecimal without prefix or leading zeros.
std::string PCBIdAsString(std::uint64_t pcbId);

}  // namespace SecureBeacon
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
