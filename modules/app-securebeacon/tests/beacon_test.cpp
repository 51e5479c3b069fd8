// The application's copy of a secure beacon report, the frame it broadcasts,
// the advertising interval setting, the random source and the pause that a
// stop cuts short.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tarnweld/app-securebeacon/AppSecureBeacon.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/core/Config.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Level = Tarnweld::Log::LogLevel;
using Tarnweld::Applications::SecureBeacon::AppSecureBeacon;
using SSecureBeacon = AppSecureBeacon::SSecureBeacon;

// Stores each message behind its level name, as in "WARN Can't load ...", so one string comparison
// checks both.
class RecordingLog : public Tarnweld::Log::ILogClient {
public:
    void Log(const std::string& message, const Level::ELogLevel& level) override
    {
        lines.push_back(Level::AsString(level) + " " + message);
    }
    std::vector<std::string> lines;
};

// Gives a test its own directory and removes it with its contents when the test leaves the scope,
// also after a failed assertion.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "app-securebeacon-XXXXXX").string();
        // mkdtemp replaces the XXXXXX inside the buffer it is given, so it needs a writable
        // string, and the same string then holds the real path.
        path_ = ::mkdtemp(&pattern[0]) != nullptr ? pattern : "";
    }
    ~TempDir()
    {
        std::error_code ignored;
        // The overload with an error code reports failures there instead of throwing, which
        // matters because an exception leaving a destructor would end the test program.
        std::filesystem::remove_all(path_, ignored);
    }
    std::string Write(const std::string& name, const std::string& content) const
    {
        const std::string path = path_ + "/" + name;
        // The stream is a temporary that closes at the end of this statement, so the content is
        // written out before a reader gets the path. An existing file of that name is replaced.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }

private:
    std::string path_;
};

// Counts upwards from the first value and wraps after 0xFF. Different start values keep two blocks
// distinguishable: 29 bytes from 0x10 end at 0x2C, and 29 bytes from 0x80 end at 0x9C, so swapped
// or overlapping parts show up in a comparison.
Bytes Sequence(std::size_t count, std::uint8_t first)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

// Sets only the id and the type, the least that the copy accepts as a secure beacon; each test
// adds the states it needs.
Tarnweld::Device Beacon(const std::string& id)
{
    Tarnweld::Device device(id);
    device.SetType("secure_beacon");
    return device;
}

}  // namespace

// Covers both bounds and their outer neighbours, values too wide for the result, wrong JSON types
// and absent entries. Every rejected value yields 600 and exactly one warning.
TEST(SecureBeaconSettings, AdvertisingIntervalBoundsAndTexts)
{
    // The default is written out rather than taken from the constant, so changing the constant
    // fails here.
    const std::string usingDefault = " Using default [600]";
    const std::string cannotLoad = "WARN Can't load 'advertising_interval_ms' from config." + usingDefault;
    // The two wide values target early narrowing. 65636 is 65536 + 100 and would turn into an
    // acceptable 100. 4294967896 is 2^32 + 600 and would turn into 600, the same number as the
    // default, so only the expected warning tells the two apart.
    const struct {
        const char* name;
        std::string json;
        std::uint16_t interval;
        std::string warning;  // empty: none
    } cases[] = {
        {"minimum", R"({"app-secure-beacon":{"advertising_interval_ms":20}})", 20, ""},
        {"maximum", R"({"app-secure-beacon":{"advertising_interval_ms":10240}})", 10240, ""},
        {"default value given", R"({"app-secure-beacon":{"advertising_interval_ms":600}})", 600, ""},
        {"one below the minimum", R"({"app-secure-beacon":{"advertising_interval_ms":19}})", 600,
         "WARN 'advertising_interval_ms' from config lower than minimum." + usingDefault},
        {"zero", R"({"app-secure-beacon":{"advertising_interval_ms":0}})", 600,
         "WARN 'advertising_interval_ms' from config lower than minimum." + usingDefault},
        {"one above the maximum", R"({"app-secure-beacon":{"advertising_interval_ms":10241}})", 600,
         "WARN 'advertising_interval_ms' from config greater than maximum." + usingDefault},
        {"beyond 16 bits", R"({"app-secure-beacon":{"advertising_interval_ms":65636}})", 600,
         "WARN 'advertising_interval_ms' from config greater than maximum." + usingDefault},
        {"beyond 32 bits", R"({"app-secure-beacon":{"advertising_interval_ms":4294967896}})", 600,
         "WARN 'advertising_interval_ms' from config greater than maximum." + usingDefault},
        {"negative", R"({"app-secure-beacon":{"advertising_interval_ms":-600}})", 600, cannotLoad},
        {"string", R"({"app-secure-beacon":{"advertising_interval_ms":"600"}})", 600, cannotLoad},
        {"fraction", R"({"app-secure-beacon":{"advertising_interval_ms":600.5}})", 600, cannotLoad},
        {"missing entry", R"({"app-secure-beacon":{}})", 600, cannotLoad},
        {"missing section", R"({"other":{"advertising_interval_ms":100}})", 600, cannotLoad},
        {"section not an object", R"({"app-secure-beacon":100})", 600, cannotLoad},
    };
    TempDir directory;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row overwrites the same file, and a new Config is built from it, so no entry of an
        // earlier row remains.
        const Tarnweld::Config config(directory.Write("app.cfg", row.json));
        RecordingLog log;
        EXPECT_EQ(AppSecureBeacon::ReadAdvertisingInterval(config, log), row.interval);
        // The complete list is compared: an extra line fails as well as a missing one, and
        // accepted values must log nothing.
        EXPECT_EQ(log.lines, row.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.warning});
    }
    // Without any configuration file at all.
    RecordingLog log;
    // A default-constructed Config has to end in the same warning as a file without the entry.
    EXPECT_EQ(AppSecureBeacon::ReadAdvertisingInterval(Tarnweld::Config(), log), 600);
    EXPECT_EQ(log.lines, std::vector<std::string>{cannotLoad});
}

// Follows one report from device states to broadcast frame, then checks the cases in which fields
// stay empty.
TEST(SecureBeaconReportCopy, FieldsFromTheDeviceStates)
{
    SSecureBeacon previous;
    // Marks the left operand with values the device does not have, so a leak into the result or a
    // change to the operand is visible.
    previous.id = "left alone";
    previous.major = 9;

    Tarnweld::Device full = Beacon("1234abcd");
    full.SetState("advertising_frame", Sequence(29, 0x10));
    full.SetState("secure_data", Sequence(29, 0x80));
    full.SetState("major", static_cast<std::uint32_t>(0x1ABCD));  // cut to 16 bits
    full.SetState("minor", static_cast<std::uint32_t>(0x0102));
    full.SetState("tx_power", static_cast<std::int32_t>(7));
    // A state that the copy does not read; having it must not disturb the result.
    full.SetState("uuid", Sequence(16, 0));
    SSecureBeacon copy = previous << full;
    EXPECT_EQ(copy.id, "1234abcd");
    EXPECT_EQ(copy.advertisingFrame, Sequence(29, 0x10));
    EXPECT_EQ(copy.secureData, Sequence(29, 0x80));
    EXPECT_EQ(copy.major, 0xABCD);
    EXPECT_EQ(copy.minor, 0x0102);
    EXPECT_EQ(copy.txPower, 7);
    EXPECT_EQ(previous.id, "left alone");

    // The frame broadcast: the advertising structure, then the secure frame.
    Bytes expected = Sequence(29, 0x10);
    const Bytes secure = Sequence(29, 0x80);
    expected.insert(expected.end(), secure.begin(), secure.end());
    EXPECT_EQ(AppSecureBeacon::SetupBLEFrame(copy), expected);
    EXPECT_EQ(AppSecureBeacon::SetupBLEFrame(copy).size(), 58u);

    // Without "advertising_frame": only the id, nothing else is read.
    Tarnweld::Device bare = Beacon("1234abcd");
    // Present but expected to be ignored, since the frame state is missing; major and power stay 0
    // below.
    bare.SetState("major", static_cast<std::uint32_t>(5));
    bare.SetState("tx_power", static_cast<std::int32_t>(3));
    copy = previous << bare;
    EXPECT_EQ(copy.id, "1234abcd");
    EXPECT_TRUE(copy.advertisingFrame.empty());
    EXPECT_TRUE(copy.secureData.empty());
    EXPECT_EQ(copy.major, 0);
    EXPECT_EQ(copy.txPower, 0);
    EXPECT_TRUE(AppSecureBeacon::SetupBLEFrame(copy).empty());

    // Not a secure beacon, or no device at all: an empty copy.
    Tarnweld::Device other("1234abcd");
    other.SetType("ble_device");
    // The frame state is there, so only the type can be the reason for the empty copy.
    other.SetState("advertising_frame", Sequence(29, 0x10));
    EXPECT_TRUE((previous << other).id.empty());
    EXPECT_TRUE((previous << Tarnweld::Device()).id.empty());
}

// A state of the wrong type has to surface as an exception instead of a default value that would
// look like a real report.
TEST(SecureBeaconReportCopy, StateOfAnotherTypeIsAnError)
{
    Tarnweld::Device device = Beacon("1234abcd");
    device.SetState("advertising_frame", Sequence(29, 0x10));
    device.SetState("secure_data", Sequence(29, 0x80));
    // The only mismatched state: text where the copy reads a 32-bit number. The others have the
    // right types, so the throw can only come from here.
    device.SetState("major", std::string("1"));
    device.SetState("minor", static_cast<std::uint32_t>(1));
    device.SetState("tx_power", static_cast<std::int32_t>(1));
    SSecureBeacon previous;
    EXPECT_THROW(previous << device, Tarnweld::Exception);
}

TEST(SecureBeaconLogText, BinaryDataInUpperCaseHexadecimal)
{
    // 0x0A and 0x01 check that leading zeros survive; without them the text would have fewer than
    // two digits per byte.
    EXPECT_EQ(AppSecureBeacon::FormatBinaryData("Generated random BT address", {0xC0, 0x0A, 0xFF, 0x01, 0x23, 0x9B}),
              "Generated random BT address: 0xC00AFF01239B length: 6");
    EXPECT_EQ(AppSecureBeacon::FormatBinaryData("none", {}), "none: 0x length: 0");
}

TEST(SecureBeaconRandom, SixFreshBytesPerDraw)
{
    const Bytes first = AppSecureBeacon::RandomBytes(6);
    const Bytes second = AppSecureBeacon::RandomBytes(6);
    EXPECT_EQ(first.size(), 6u);
    EXPECT_EQ(second.size(), 6u);
    EXPECT_NE(first, second);  // equal with a chance of 2^-48
    // A request above 256 bytes is one that getrandom may answer in parts, so the size must hold
    // however many calls it takes.
    EXPECT_EQ(AppSecureBeacon::RandomBytes(300).size(), 300u);
}

TEST(SecureBeaconPause, FullTimeOrEndedByAStop)
{
    const auto start = std::chrono::steady_clock::now();
    // The condition never asks for a stop, so true means that the time ran out, and the check
    // below makes sure it was not cut short.
    EXPECT_TRUE(AppSecureBeacon::Pause(std::chrono::milliseconds(50), [] { return true; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

    // A stop requested from another thread during a 2 s pause ends it.
    std::atomic<bool> alive{true};
    // The lambda refers to the local flag, so the thread is joined before the flag goes out of
    // scope.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        alive = false;
    });
    const auto paused = std::chrono::steady_clock::now();
    EXPECT_FALSE(AppSecureBeacon::Pause(std::chrono::milliseconds(2000), [&] { return alive.load(); }));
    // Measured before the join, so only the pause itself is counted.
    const auto took = std::chrono::steady_clock::now() - paused;
    stopper.join();
    // The stop comes after about 100 ms and is noticed within about one 10 ms slice. The wide
    // limit tolerates a busy machine yet stays clearly below the full 2000 ms.
    EXPECT_LT(took, std::chrono::milliseconds(1500));

    // A stop already requested: no wait at all.
    EXPECT_FALSE(AppSecureBeacon::Pause(std::chrono::milliseconds(2000), [] { return false; }));
}
