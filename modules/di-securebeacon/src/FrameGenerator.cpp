/*
 * Builds the beacon's two byte sequences: a plain advertising frame from the uuid, major, minor
 * and power, and an encrypted frame from a random header, the UTC time and the board identifier.
 * The encrypted one is made by deriving a key and a secure identifier for the date and passing
 * both to the frame routines under their shared lock. The key depends on the master secret, so
 * that must be loaded first. Failures come back as an empty vector. The generator's own members
 * are unlocked, so only one thread at a time may use it.
 */
#include "tarnweld/securebeacon/FrameGenerator.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "tarnweld/securebeacon/MasterSecret.h"
#include "tarnweld/securebeacon/SecureFrames.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace SecureBeacon {

namespace {

// /dev/urandom for kernels without getrandom(); the same source.
bool ReadUrandom(std::uint8_t* buffer, std::size_t count)
{
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::size_t done = 0;
    // A read may deliver fewer bytes than asked, so the loop continues behind those already
    // stored. An interrupted call is repeated; an error or end of file leaves done below count and
    // so gives false.
    while (done < count) {
        const ssize_t got = ::read(fd, buffer + done, count - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return done == count;
}

}  // namespace

FrameGenerator::FrameGenerator(std::uint32_t pcbId, std::vector<std::uint8_t> uuid, std::int8_t measuredPower)
    : pcbId_(pcbId), uuid_(std::move(uuid)), measuredPower_(measuredPower)
{
    major_ = RandomWord();
    minor_ = RandomWord();
}

bool FrameGenerator::FillBufferWithRandom(std::uint8_t* buffer, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::getrandom(buffer + done, count - done, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == ENOSYS) {
            // Only the part still missing is requested, at the current offset, so bytes already
            // received are kept.
            return ReadUrandom(buffer + done, count - done);
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Keeps the previous value when the random source fails, which it does not
// on any kernel this runs on; the frame itself refuses to go out then.
std::uint16_t FrameGenerator::RandomWord()
{
    std::uint8_t bytes[2] = {};
    if (!FillBufferWithRandom(bytes, sizeof bytes)) {
        return 0;
    }
    // The first byte is the high one: 0x12 and 0x34 give 0x1234.
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

// Packs the number of the half minute within the day into 12 bits, the upper four sharing a byte
// with the fixed 0x40. At 23:59:59 it is 86399 / 30 = 2879 = 0xB3F, giving 0xB6, 0x4B, 0x3F. The
// largest possible count stays below 4096, so the mask loses nothing. Calls within the same 30
// seconds produce equal bytes.
void FrameGenerator::GenerateDataToEncrypt(std::uint8_t* out, unsigned hour, unsigned minute, unsigned second)
{
    const unsigned halfMinute = (hour * 3600 + minute * 60 + second) / 30;
    out[0] = 0xB6;
    out[1] = static_cast<std::uint8_t>(0x40 | ((halfMinute / 256) & 0x0F));
    out[2] = static_cast<std::uint8_t>(halfMinute & 0xFF);
}

std::vector<std::uint8_t> FrameGenerator::GenerateSecureData()
{
    return GenerateSecureDataAt(std::time(nullptr));
}

std::vector<std::uint8_t> FrameGenerator::GenerateSecureDataAt(std::time_t now)
{
    std::uint8_t header[kHeaderLength];
    // Drawn before anything else, so a failing random source ends the call with no member changed.
    if (!FillBufferWithRandom(header, sizeof header)) {
        return {};
    }
    std::tm utc{};
    // UTC keeps the key's day independent of the host's time zone. The call fails when the year
    // does not fit the structure.
    if (::gmtime_r(&now, &utc) == nullptr) {
        return {};
    }
    // The structure counts years from 1900 and months from 0: 126 and 11 mean December 2026.
    const auto year = static_cast<std::uint16_t>(utc.tm_year + 1900);
    const auto month = static_cast<std::uint8_t>(utc.tm_mon + 1);
    const auto day = static_cast<std::uint8_t>(utc.tm_mday);

    if (lastDayOfMonth_ == 0) {
        major_ = RandomWord();
        minor_ = RandomWord();
    }
    lastDayOfMonth_ = day;

    std::uint8_t plaintext[3];
    GenerateDataToEncrypt(plaintext, static_cast<unsigned>(utc.tm_hour), static_cast<unsigned>(utc.tm_min),
                          static_cast<unsigned>(utc.tm_sec));
    // The board identifier goes in most significant byte first, whatever the
    // host's byte order.
    const std::uint8_t deviceId[4] = {static_cast<std::uint8_t>(pcbId_ >> 24), static_cast<std::uint8_t>(pcbId_ >> 16),
                                      static_cast<std::uint8_t>(pcbId_ >> 8), static_cast<std::uint8_t>(pcbId_)};

    std::uint8_t key[SECURITY_KEY_LENGTH];
    std::uint8_t secureId[SECURITY_SECURE_ID_LENGTH];
    std::uint8_t frame[kSecureFrameLength] = {};
    // Stays 0 unless the encryption sets it, so a call that stores no length ends in an empty
    // vector, which the caller refuses.
    std::uint8_t length = 0;
    {
        // Held across all three calls, so that a secret loaded on another thread cannot arrive
        // between deriving the key and encrypting with it.
        std::lock_guard<std::mutex> guard(SecurityRoutinesLock());
        // One key per UTC day: the hour divided by 24 is always slot 0.
        SecurityGenerateKey(year, month, day, static_cast<std::uint8_t>(utc.tm_hour / 24), key);
        SecurityGenerateSecureID(year, month, day, deviceId, secureId);
        SecurityEncryptDataV2(key, plaintext, sizeof plaintext, secureId, frame, &length, header);
    }
    // The key is not read again, so plain writes could be optimised away; volatile ones must be
    // carried out.
    volatile std::uint8_t* wipe = key;
    for (std::size_t i = 0; i < sizeof key; ++i) {
        wipe[i] = 0;
    }
    return std::vector<std::uint8_t>(frame, frame + length);
}

std::vector<std::uint8_t> FrameGenerator::GenerateAdvertisingFrame() const
{
    // The two length bytes fit a 16-byte uuid only: 0x1A = 26 counts the 5 prefix bytes after it,
    // 16 uuid bytes, 4 for major and minor and 1 for power; 0x15 = 21 counts the last three
    // groups.
    static const std::uint8_t kPrefix[] = {0x1A, 0xFF, 0x4C, 0x00, 0x02, 0x15};
    std::vector<std::uint8_t> frame;
    frame.reserve(sizeof kPrefix + uuid_.size() + 7);
    for (std::uint8_t byte : kPrefix) {
        frame.push_back(byte);
    }
    for (std::uint8_t byte : uuid_) {
        frame.push_back(byte);
    }
    frame.push_back(static_cast<std::uint8_t>(major_ >> 8));
    frame.push_back(static_cast<std::uint8_t>(major_));
    frame.push_back(static_cast<std::uint8_t>(minor_ >> 8));
    frame.push_back(static_cast<std::uint8_t>(minor_));
    // The signed value goes out as its two's complement byte: -63 becomes 0xC1.
    frame.push_back(static_cast<std::uint8_t>(measuredPower_));
    // The header of the service-data structure whose 29 data bytes are the
    // secure frame.
    frame.push_back(0x1E);
    // The length before this byte, 0x1E = 30, counts this type byte and the 29 data bytes.
    frame.push_back(0x16);
    return frame;
}

std::string PCBIdAsString(std::uint64_t pcbId)
{
    // Sixteen hexadecimal digits of a 64-bit value plus the terminator. There is no padding: 255
    // gives "ff".
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(pcbId));
    return text;
}

}  // namespace SecureBeacon
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
