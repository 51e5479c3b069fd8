// The "di-secure-beacon" entries and the master secret file: every bad value
// logs its warning and keeps the default; the secret loads only from a file
// of the accepted forms that nobody but its owner can read, and no fault
// text ever carries the file's content.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tarnweld/core/Config.h"
#include "tarnweld/securebeacon/BeaconConfiguration.h"
#include "tarnweld/securebeacon/MasterSecret.h"
#include "tarnweld/securebeacon/SecureFrames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Level = Tarnweld::Log::LogLevel;
namespace Beacon = Tarnweld::DeviceInterfaces::SecureBeacon;

// Collects log lines in the order they arrive, each prefixed with its level, so a test can compare
// text, level, order and number in one step.
class RecordingLog : public Tarnweld::Log::ILogClient {
public:
    void Log(const std::string& message, const Level::ELogLevel& level) override
    {
        lines.push_back(Level::AsString(level) + " " + message);
    }
    std::vector<std::string> lines;
};

// Gives a test its own directory and removes it with its content at the end of the scope, also
// when an assertion leaves the test early.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
        // changed string is the path.
        std::string pattern = (std::filesystem::temp_directory_path() / "securebeacon-XXXXXX").string();
        path_ = ::mkdtemp(&pattern[0]) != nullptr ? pattern : "";
    }
    ~TempDir()
    {
        // The overload with an error code reports a failed removal there instead of throwing from
        // the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string Write(const std::string& name, const std::string& content, mode_t mode = 0600) const
    {
        const std::string path = path_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the mode changes. Setting the mode afterwards makes it independent of the
        // process's umask and allows a read-only file such as 0400. Truncation lets a test reuse a
        // name.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        ::chmod(path.c_str(), mode);
        return path;
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Passed to ReadUuid as its fallback, so a rejected entry is recognised by getting exactly these
// bytes back.
const Bytes kDefaultUuid = {0x4D, 0x10, 0x09, 0x90, 0x0F, 0x3E, 0x44, 0x4F,
                            0x81, 0x84, 0xA8, 0x40, 0xBB, 0xD1, 0xAA, 0x8C};
// The form FormatBinaryData gives the bytes above: 32 upper-case digits and the byte count. It
// must be changed together with them.
const std::string kDefaultUuidText = "0x4D1009900F3E444F8184A840BBD1AA8C length: 16";

}  // namespace

// Runs four readers over one configuration per case and compares both the values and the complete
// log. Each reader judges its entry alone, so a single case can mix accepted and refused entries.
TEST(BeaconSettings, ValuesAndWarnings)
{
    const struct {
        const char* name;
        const char* json;
        std::uint32_t pcbId;
        Bytes uuid;
        unsigned txPower;
        std::uint32_t interval;
        // In the order of the reader calls below, since the whole list is compared; empty when
        // every entry is accepted.
        std::vector<std::string> warnings;
    } cases[] = {
        {"all good",
         R"({"di-secure-beacon":{"pcb_id":4096,"uuid":"00112233445566778899aabbccddeeff","tx_power":7,
             "frame_generation_interval_ms":1500}})",
         4096,
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
         7,
         1500,
         {}},
        {"no section",
         R"({"other":{}})",
         0xFFFFFFFF,
         kDefaultUuid,
         4,
         20000,
         {"WARN Can't load 'pcb_id' from config. Using default [4294967295]",
          "WARN Can't load 'uuid' from config. Using default: " + kDefaultUuidText,
          "WARN Can't load 'tx_power' from config. Using default [4]",
          "WARN Can't load 'frame_generation_interval_ms' from config. Using default [20000]"}},
        {"wrong types",
         R"({"di-secure-beacon":{"pcb_id":-1,"uuid":5,"tx_power":"7","frame_generation_interval_ms":2.5}})",
         0xFFFFFFFF,
         kDefaultUuid,
         4,
         20000,
         {"WARN Can't load 'pcb_id' from config. Using default [4294967295]",
          "WARN Can't load 'uuid' from config. Using default: " + kDefaultUuidText,
          "WARN Can't load 'tx_power' from config. Using default [4]",
          "WARN Can't load 'frame_generation_interval_ms' from config. Using default [20000]"}},
        {"out of range",
         R"({"di-secure-beacon":{"pcb_id":8589934847,"uuid":"4d100990-0f3e-444f-8184-a840bbd1aa8c","tx_power":8,
             "frame_generation_interval_ms":0}})",
         255,
         kDefaultUuid,
         4,
         20000,
         {"WARN Invalid uuid format from config. Using default: " + kDefaultUuidText,
          "WARN 'tx_power' from config greater than maximum. Using default [4]",
          "WARN 'frame_generation_interval_ms' from config must be greater than 0. Using default [20000]"}},
        {"31-character uuid, negative interval",
         R"({"di-secure-beacon":{"pcb_id":0,"uuid":"00112233445566778899aabbccddeef","tx_power":0,
             "frame_generation_interval_ms":-5}})",
         0,
         kDefaultUuid,
         0,
         20000,
         {"WARN Invalid uuid format from config. Using default: " + kDefaultUuidText,
          "WARN Can't load 'frame_generation_interval_ms' from config. Using default [20000]"}},
        {"uuid pairs that are not hexadecimal",
         R"({"di-secure-beacon":{"pcb_id":1,"uuid":"zz1z0Z0g00000000000000000000FfFF","tx_power":3,
             "frame_generation_interval_ms":4294967295}})",
         1,
         {0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF},
         3,
         4294967295u,
         {}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file, and its Config is built anew from it.
        const Tarnweld::Config config(dir.Write("beacon.cfg", c.json));
        // A fresh log per case keeps earlier warnings out of the comparison.
        RecordingLog log;
        EXPECT_EQ(Beacon::BeaconConfiguration::ReadPcbId(config, log, 0xFFFFFFFF), c.pcbId);
        EXPECT_EQ(Beacon::BeaconConfiguration::ReadUuid(config, log, kDefaultUuid, 16), c.uuid);
        // With the limit 8, the cases with 7 and 8 cover both sides of the bound.
        EXPECT_EQ(Beacon::BeaconConfiguration::ReadTxPower(config, log, 4, 8), c.txPower);
        EXPECT_EQ(Beacon::BeaconConfiguration::ReadFrameInterval(config, log, 20000), c.interval);
        EXPECT_EQ(log.lines, c.warnings);
    }
}

// The path is returned as written and need not exist: "/x/secret" is only read from the entry,
// never opened here.
TEST(BeaconSettings, MasterSecretFileEntry)
{
    TempDir dir;
    RecordingLog log;
    const Tarnweld::Config named(dir.Write("a.cfg", R"({"di-secure-beacon":{"master_secret_file":"/x/secret"}})"));
    EXPECT_EQ(Beacon::BeaconConfiguration::ReadMasterSecretFile(named, log), "/x/secret");
    EXPECT_TRUE(log.lines.empty());
    // The entry is absent, empty and of the wrong type in turn; all three must give an empty path
    // and one error line.
    for (const char* json : {R"({"di-secure-beacon":{}})", R"({"di-secure-beacon":{"master_secret_file":""}})",
                             R"({"di-secure-beacon":{"master_secret_file":7}})"}) {
        const Tarnweld::Config config(dir.Write("b.cfg", json));
        RecordingLog missing;
        EXPECT_EQ(Beacon::BeaconConfiguration::ReadMasterSecretFile(config, missing), "") << json;
        // Stops the test when the count differs, because the next line accesses the first element.
        ASSERT_EQ(missing.lines.size(), 1u) << json;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(missing.lines[0].rfind("ERROR Can't load 'master_secret_file' from config.", 0), 0u);
    }
}

// Checks each file form twice: by the fault text, and by deriving a key afterwards, which shows
// whether the secret really reached the routines.
TEST(BeaconMasterSecret, AcceptedFormsAndFaults)
{
    TempDir dir;
    std::string raw(32, '\0');
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Gives 32 different bytes from 0xF0 down to 0xF0 - 31 = 0xD1, so a swapped or shifted
        // byte changes the derived key. The digits in hex below spell the same bytes, which lets
        // all accepted forms share one expected key.
        raw[i] = static_cast<char>(0xF0 - i);
    }
    const std::string hex = "f0efeeedecebeae9e8e7e6e5e4e3e2e1e0dfdedddcdbdad9d8d7d6d5d4d3d2d1";
    std::string upper = hex;
    for (char& c : upper) {
        // toupper is defined only for unsigned char values and EOF, hence the inner cast.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The link's target is an acceptable file, so only its being a link can cause the refusal.
    const std::string link = dir.Path() + "/link";
    ::symlink(dir.Write("target", raw).c_str(), link.c_str());
    ::mkdir((dir.Path() + "/dir").c_str(), 0700);

    // The files are written while this table is built, before the first load. The "63 digits" case
    // has 64 bytes with its line end, and the fault text counts those 64 bytes, not the digits.
    const struct {
        const char* name;
        std::string path;
        const char* fault;  // the start of the fault text; empty when accepted
    } cases[] = {
        {"32 raw bytes", dir.Write("raw", raw), ""},
        {"64 digits", dir.Write("hex", hex), ""},
        {"64 digits and a line end", dir.Write("hex-nl", hex + "\n"), ""},
        {"64 upper-case digits, CR LF, read-only", dir.Write("hex-crlf", upper + "\r\n", 0400), ""},
        {"31 bytes", dir.Write("short", raw.substr(1)), "wrong size of 31 bytes"},
        {"33 bytes", dir.Write("long", raw + "x"), "wrong size of 33 bytes"},
        {"63 digits", dir.Write("hex-short", hex.substr(1) + "\n"), "wrong size of 64 bytes"},
        {"64 characters, not all digits", dir.Write("hex-bad", hex.substr(0, 63) + "g"), "64 characters that are"},
        {"empty", dir.Write("empty", ""), "wrong size of 0 bytes"},
        {"group-readable", dir.Write("group", raw, 0640), "accessible to other users (mode 0640"},
        {"world-readable", dir.Write("world", hex, 0604), "accessible to other users (mode 0604"},
        {"missing", dir.Path() + "/missing", "cannot open: No such file or directory"},
        {"symbolic link", link, "cannot open:"},
        {"directory", dir.Path() + "/dir", "not a regular file"},
        {"no path", "", "no file named"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a secret left by an earlier accepted case would hide a refused file that
        // changed the store.
        SecurityClearMasterSecret();
        const std::string fault = Beacon::LoadMasterSecret(c.path);
        // An empty expected text is a prefix of any string, so for accepted files this line alone
        // proves nothing; the key comparison below does.
        EXPECT_EQ(fault.rfind(c.fault, 0), 0u) << fault;
        // The accepted digits begin with these characters. Both cases are searched because the
        // files contain either spelling.
        EXPECT_EQ(fault.find("f0ef"), std::string::npos);
        EXPECT_EQ(fault.find("F0EF"), std::string::npos);

        // Loaded: the routines derive from it. Refused: the store stays as it was.
        std::uint8_t key[32];
        SecurityGenerateKey(2026, 12, 13, 0, key);
        // The expected digest covers the secret followed by the date as five bytes: 2026 = 0x07EA
        // high byte first, month 12, day 13, slot 0. The explicit length 5 is needed because the
        // last byte is a zero, which would otherwise end the text.
        std::string input = (*c.fault == '\0' ? raw : std::string(32, '\0')) + std::string("\x07\xEA\x0C\x0D\x00", 5);
        std::uint8_t expected[32];
        // Computed with OpenSSL, so the expectation does not come from the routines under test.
        SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), expected);
        EXPECT_EQ(Bytes(key, key + 32), Bytes(expected, expected + 32));
    }
    // The store is process-wide, so it is emptied for tests that run later in the same process.
    SecurityClearMasterSecret();
}
