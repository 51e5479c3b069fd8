// The parts of the application that need no hub: the beacon copy, the frame
// it broadcasts, the configuration entry, the random source and the pause.

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "tarnweld/app-securebeacon/AppSecureBeacon.h"
#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace Applications {
namespace SecureBeacon {

namespace {

using Level = Log::LogLevel;

// Longest single sleep in Pause, and so roughly the longest delay before a stop is noticed.
constexpr std::chrono::milliseconds kPauseSlice{10};

}  // namespace

// The left operand is neither read nor changed; the result is built from the device alone. An
// empty id in the result tells the caller that the device was not a valid secure beacon.
AppSecureBeacon::SSecureBeacon operator<<(AppSecureBeacon::SSecureBeacon& /*beacon*/, const Device& device)
{
    AppSecureBeacon::SSecureBeacon fresh;
    if (!device.IsValid() || device.GetType() != "secure_beacon") {
        return fresh;
    }
    fresh.id = device.GetId();
    // This state decides for the whole group: without it the other fields keep their defaults,
    // even if the device has some of those states.
    if (device.HasState("advertising_frame")) {
        using Bytes = std::vector<std::uint8_t>;
        fresh.advertisingFrame = device.GetState("advertising_frame").GetProperty<Bytes>();
        fresh.secureData = device.GetState("secure_data").GetProperty<Bytes>();
        // The cast keeps the low 16 bits, so 0x1ABCD becomes 0xABCD. A state holding another type,
        // such as a string, makes GetProperty throw, and no partial copy reaches the caller.
        fresh.major = static_cast<std::uint16_t>(device.GetState("major").GetProperty<std::uint32_t>());
        fresh.minor = static_cast<std::uint16_t>(device.GetState("minor").GetProperty<std::uint32_t>());
        fresh.txPower = static_cast<std::uint8_t>(device.GetState("tx_power").GetProperty<std::int32_t>());
    }
    return fresh;
}

std::vector<std::uint8_t> AppSecureBeacon::SetupBLEFrame(const SSecureBeacon& beacon)
{
    std::vector<std::uint8_t> frame = beacon.advertisingFrame;
    frame.insert(frame.end(), beacon.secureData.begin(), beacon.secureData.end());
    return frame;
}

std::string AppSecureBeacon::FormatBinaryData(const std::string& text, const std::vector<std::uint8_t>& bytes)
{
    static const char* kDigits = "0123456789ABCDEF";
    std::string line = text + ": 0x";
    for (const std::uint8_t byte : bytes) {
        // High half first, one digit per half: 0x9B gives '9' and then 'B', and 0x0A keeps its
        // leading zero.
        line += kDigits[byte >> 4];
        line += kDigits[byte & 0x0F];
    }
    return line + " length: " + std::to_string(bytes.size());
}

std::uint16_t AppSecureBeacon::ReadAdvertisingInterval(const Config& config, Log::ILogClient& log)
{
    const std::string usingDefault = " Using default [" + std::to_string(kDefaultIntervalMs) + "]";
    const rapidjson::Value* value = nullptr;
    try {
        value = &config.GetConfigEntry(kConfigSection, "advertising_interval_ms");
    } catch (const std::exception&) {
        value = nullptr;  // no section or no entry: the same as a value of the wrong type
    }
    // IsUint64 is false for negative numbers, fractions and strings, so GetUint64 below is only
    // called on a value it can return.
    if (value == nullptr || !value->IsUint64()) {
        log.Log("Can't load 'advertising_interval_ms' from config." + usingDefault, Level::WARN);
        return kDefaultIntervalMs;
    }
    // Compared at 64 bits before narrowing: 65636 cut to 16 bits would be 100 and pass as a valid
    // interval. Both bounds are themselves accepted.
    const std::uint64_t interval = value->GetUint64();
    if (interval < kMinimumIntervalMs) {
        log.Log("'advertising_interval_ms' from config lower than minimum." + usingDefault, Level::WARN);
        return kDefaultIntervalMs;
    }
    if (interval > kMaximumIntervalMs) {
        log.Log("'advertising_interval_ms' from config greater than maximum." + usingDefault, Level::WARN);
        return kDefaultIntervalMs;
    }
    return static_cast<std::uint16_t>(interval);
}

std::vector<std::uint8_t> AppSecureBeacon::RandomBytes(std::size_t count)
{
    std::vector<std::uint8_t> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        // getrandom may deliver fewer bytes than asked for, so each call continues behind the
        // bytes already filled. A count of zero skips the loop.
        const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0) {
            // A signal interrupted the call before it delivered anything; asking again is enough.
            if (errno == EINTR) {
                continue;
            }
            throw Exception("AppSecureBeacon", std::string("The random source failed: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

bool AppSecureBeacon::Pause(std::chrono::milliseconds total, const std::function<bool()>& keepGoing)
{
    // The steady clock keeps the length of the pause independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + total;
    // Asked before each look at the clock, so a stop that is already requested returns false
    // without sleeping, even when the time is up as well.
    while (keepGoing()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return true;
        }
        // The last sleep is cut to what remains: a 15 ms pause sleeps 10 ms and then at most 5.
        // The explicit type is needed because the two durations differ in type.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPauseSlice, end - now));
    }
    return false;
}

}  // namespace SecureBeacon
}  // namespace Applications
}  // namespace Tarnweld
