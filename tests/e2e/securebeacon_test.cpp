// The secure beacon module in a real hub. Its device is read back through
// the hub as an application would; the secure frame is decrypted with the
// project's own receiving routines and, independently, with OpenSSL, under
// the key of the current UTC day. A second hub gets bad settings and a master
// secret file that others may read: warnings, an ERROR, no report, and
// reports once the file is fixed.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HubClient.h"
#include "HubProcess.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/ipc/ProtocolV1.h"
#include "tarnweld/securebeacon/SecureFrames.h"

namespace {

using namespace std::chrono_literals;
using namespace Tarnweld::Testing;
using Bytes = std::vector<std::uint8_t>;

// Runs a beacon module inside a real hub process and checks what it publishes against values
// computed here. Each test writes a secret file and configs to a temporary directory, starts the
// hub, registers an application, then polls over IPC for the cached device. The byte helpers
// rebuild keys, IDs and tags with OpenSSL, so the module's own crypto is never its own judge. Log
// text gathered from the hub's standard output covers what the device cannot show. This constant
// is initialised before main, because the process must change its network namespace before a
// thread exists; both tests skip when that failed.
const bool kPrivateNetwork = EnterPrivateNetwork();

// Upper limits, not delays: the waits poll every 20 ms and return as soon as their condition
// holds.
constexpr auto kStartBound = 40s;
constexpr auto kStopBound = 60s;
// Used both to register and to build the request channel in CachedBeacon, so the two must stay the
// same string.
constexpr const char* kApplication = "securebeacon-e2e";

std::string LogLine(const std::string& client, const std::string& message)
{
    // The leading tab and closing newline make a match cover the whole message: a search for
    // 'tx_power' 7 does not accept a line ending in 70.
    return "\t" + client + ":\t" + message + "\n";
}

std::string BeaconLog(const std::string& message)
{
    return LogLine("DISecureBeacon", message);
}

std::size_t CountOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // The search resumes after the whole match, so overlapping hits are not counted. The part must
    // not be empty, or the position would never advance.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

std::string Hex(const Bytes& bytes)
{
    static const char* kDigits = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t count)
{
    // There is no bounds check; from + count must not exceed the size. Callers slice digests of
    // fixed length or frames whose size they asserted first.
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + count));
}

Bytes Sha256(const Bytes& data)
{
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

Bytes Cfb(const Bytes& key, const Bytes& iv, const Bytes& input, bool encrypt)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // CFB is a stream mode: output is as long as input, with no padding and so no final call. The
    // 16 spare bytes are room for one cipher block, and the resize below trims them. The key must
    // hold 32 bytes and the IV 16.
    Bytes output(input.size() + 16);
    int length = 0;
    EVP_CipherInit_ex(context, EVP_aes_256_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    EVP_CipherUpdate(context, output.data(), &length, input.data(), static_cast<int>(input.size()));
    EVP_CIPHER_CTX_free(context);
    output.resize(static_cast<std::size_t>(length));
    return output;
}

struct SDate {
    std::uint16_t year;
    std::uint8_t month;
    std::uint8_t day;
    std::uint8_t hour;
    // Half minutes since UTC midnight, 0 to 2879. For example 12:00:30 is 43230 seconds, which
    // gives 1441.
    unsigned halfMinute;
};

SDate UtcDate(std::time_t when)
{
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    return {static_cast<std::uint16_t>(utc.tm_year + 1900), static_cast<std::uint8_t>(utc.tm_mon + 1),
            static_cast<std::uint8_t>(utc.tm_mday), static_cast<std::uint8_t>(utc.tm_hour),
            static_cast<unsigned>((utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec) / 30)};
}

struct SIndependent {
    bool tagValid = false;
    Bytes secureId;
    Bytes payload;
};

// The 29-byte frame read with OpenSSL only, under SHA-256(secret | date | 0).
SIndependent DecryptIndependently(const Bytes& secret, const SDate& date, const Bytes& frame)
{
    Bytes keyInput = secret;
    // The year goes in high byte first: 2024 is 0x07E8 and adds 07 E8. The closing zero byte keeps
    // this hash apart from the one in ExpectedSecureId, which has the same input without it.
    keyInput.insert(keyInput.end(), {static_cast<std::uint8_t>(date.year >> 8), static_cast<std::uint8_t>(date.year),
                                     date.month, date.day, 0});
    const Bytes key = Sha256(keyInput);
    const Bytes digest = Sha256(Slice(frame, 0, 9));
    const Bytes body = Cfb(key, Slice(digest, 0, 16), Slice(frame, 9, 7), false);
    Bytes tagInput = Slice(frame, 0, 9);
    tagInput.insert(tagInput.end(), body.begin(), body.end());
    // The tag is the header and decrypted body, 16 bytes together, encrypted under the same key
    // and cut to 13 bytes. A wrong day's key garbles the body and therefore fails here as well.
    const Bytes tag = Cfb(key, Slice(digest, 16, 16), tagInput, true);
    SIndependent out;
    out.tagValid = Slice(tag, 0, 13) == Slice(frame, 16, 13);
    out.secureId = Slice(body, 0, 4);
    out.payload = Slice(body, 4, 3);
    return out;
}

Bytes ExpectedSecureId(const Bytes& secret, const SDate& date, std::uint32_t pcbId)
{
    Bytes input = secret;
    input.insert(input.end(), {static_cast<std::uint8_t>(date.year >> 8), static_cast<std::uint8_t>(date.year),
                               date.month, date.day});
    const Bytes digest = Sha256(input);
    Bytes id(4);
    for (int i = 0; i < 4; ++i) {
        // Bytes are added one by one, most significant first, modulo 256 and without a carry into
        // the neighbour: 0x12 + 0xF0 gives 0x02.
        id[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(((pcbId >> (24 - 8 * i)) & 0xFF) + digest[static_cast<std::size_t>(i)]);
    }
    return id;
}

std::vector<Tarnweld::Device> Devices(const std::string& frame)
{
    Tarnweld::Protocols::ProtocolV1 message;
    // Assigns the raw frame to the buffer base class, so the message can then be read item by item
    // from its start.
    static_cast<Tarnweld::BinaryBuffer&>(message) = frame;
    std::vector<Tarnweld::Device> devices;
    if (message.GetUint32(true) != kMagic) {
        return devices;
    }
    while (!message.IsEnd()) {
        const auto before = message.GetOffset();
        if (Tarnweld::Device::IsInProtocol(message)) {
            Tarnweld::Device device;
            message >> device;
            devices.push_back(device);
        } else {
            message.GetNexBinaryBuffer();
        }
        // An item that leaves the offset unchanged would keep this loop running forever; stop with
        // the devices read so far.
        if (message.GetOffset() == before) {
            break;
        }
    }
    return devices;
}

// The hub's cached copy of the device, once it carries a secure frame.
std::optional<Tarnweld::Device> CachedBeacon(const std::string& id, std::chrono::milliseconds bound)
{
    // The deadline is checked between attempts only. One unanswered request can take the
    // five-second default of Ask, so the call may outlast its bound. No answer, an answer without
    // exactly one device and a device without secure_data all lead to another try.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        Tarnweld::Protocols::ProtocolV1 request;
        request << Tarnweld::Device(id);
        const auto reply =
            Ask(std::string("applications/") + kApplication + "/request", {static_cast<std::string>(request)});
        if (reply) {
            const auto devices = Devices(*reply);
            if (devices.size() == 1 && devices[0].HasState("secure_data")) {
                return devices[0];
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

Bytes BytesState(const Tarnweld::Device& device, const std::string& name)
{
    return device.GetState(name).GetProperty<std::vector<std::uint8_t>>();
}

// Hub configuration loading only di-securebeacon with the given module file.
std::string WriteHubConfig(const TemporaryDirectory& directory, const std::string& moduleConfig)
{
    // The paths are pasted into the JSON unescaped, so they must not contain quotes or
    // backslashes.
    return directory.Write("tarnweld-core.cfg", R"({"modules":{"path":")" + LibraryDirectory() +
                                                    R"(","list":[{"module":"di-securebeacon.so","config":")" +
                                                    moduleConfig + R"("}]}})");
}

// A sanitizer build of the hub reports on its standard error.
void ExpectNoSanitizerReport(HubProcess& hub)
{
    // Call this after WaitForExit, which joins the reader thread; before that the last error
    // output may still be in the pipe.
    const std::string errors = hub.Errors();
    for (const char* mark : {"Sanitizer", "runtime error:"}) {
        EXPECT_EQ(errors.find(mark), std::string::npos) << errors;
    }
}

Bytes TestSecret()
{
    Bytes secret(32);
    for (std::size_t i = 0; i < secret.size(); ++i) {
        // The cast wraps modulo 256: index 17 gives 0xF7 and index 18 gives 0x02. As 11 is odd,
        // the 32 bytes are all different, so a swapped or shifted byte changes the key.
        secret[i] = static_cast<std::uint8_t>(0x3C + 11 * i);
    }
    return secret;
}

}  // namespace

TEST(SecureBeacon, ReportsFramesThatDecryptUnderTheDaysKey)
{
    if (!kPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace";
    }
    TemporaryDirectory directory;
    const Bytes secret = TestSecret();
    // Here the secret is stored as 64 hex digits and a newline; the other test stores the 32 raw
    // bytes, so both forms get loaded.
    const std::string secretFile = directory.Write("master.secret", Hex(secret) + "\n");
    // Set before the hub starts, since the module refuses a file that other users can read and the
    // umask may well leave it so.
    ASSERT_EQ(::chmod(secretFile.c_str(), 0600), 0);
    // The same number as the decimal pcb_id in the config below, and in lower-case hex the device
    // ID asked for.
    const std::uint32_t pcbId = 0x1234ABCD;
    const std::string moduleConfig = directory.Write(
        "di-securebeacon.cfg", R"({"di-secure-beacon":{"pcb_id":305441741,"uuid":"0102030405060708090a0b0c0d0e0f10",)"
                               R"("tx_power":7,"frame_generation_interval_ms":400,"master_secret_file":")" +
                                   secretFile + R"("}})");
    HubProcess hub({"-c", WriteHubConfig(directory, moduleConfig)});
    ASSERT_TRUE(hub.WaitForOutput("Service started.\n", kStartBound)) << hub.Output() << hub.Errors();
    ASSERT_EQ(Ask("applications/register", {kApplication}), std::optional<std::string>("OK"));

    const auto first = CachedBeacon("1234abcd", 10s);
    // Taken right after the device arrives, so that the half-minute comparison further down is not
    // skewed by later steps.
    const SDate now = UtcDate(std::time(nullptr));
    ASSERT_TRUE(first.has_value()) << hub.Output();
    EXPECT_EQ(first->GetType(), "secure_beacon");
    EXPECT_EQ(first->GetValidity(), 0xFFFFFFFFu);
    const Bytes uuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(BytesState(*first, "uuid"), uuid);
    EXPECT_EQ(first->GetState("tx_power").GetProperty<std::int32_t>(), 7);
    const auto major = first->GetState("major").GetProperty<std::uint32_t>();
    const auto minor = first->GetState("minor").GetProperty<std::uint32_t>();
    EXPECT_LE(major, 0xFFFFu);
    EXPECT_LE(minor, 0xFFFFu);

    // iBeacon layout with measured power -52 (index 7) and the service-data header.
    Bytes advertising = {0x1A, 0xFF, 0x4C, 0x00, 0x02, 0x15};
    advertising.insert(advertising.end(), uuid.begin(), uuid.end());
    advertising.insert(advertising.end(),
                       {static_cast<std::uint8_t>(major >> 8), static_cast<std::uint8_t>(major),
                        static_cast<std::uint8_t>(minor >> 8), static_cast<std::uint8_t>(minor), 0xCC, 0x1E, 0x16});
    EXPECT_EQ(BytesState(*first, "advertising_frame"), advertising);

    const Bytes frame = BytesState(*first, "secure_data");
    // Fatal on purpose: the slices in DecryptIndependently reach up to byte 29.
    ASSERT_EQ(frame.size(), 29u);
    EXPECT_NE(frame[0] & 0x80, 0);

    // The receiving routines: one key per day, the day as secure ID index.
    SecuritySetMasterSecret(secret.data());
    const std::uint8_t deviceId[4] = {0x12, 0x34, 0xAB, 0xCD};
    std::uint8_t data[16];
    std::uint8_t length = 0;
    // Starts at a value other than the expected 0, so the check below proves that the routine
    // wrote it.
    std::uint8_t online = 0xFF;
    std::uint8_t secureId[4];
    EXPECT_EQ(SecurityDecryptData3Hours(now.year, now.month, now.day, now.hour, 24, 1, deviceId, frame.data(), 29, data,
                                        &length, &online, secureId),
              0);
    EXPECT_EQ(online, 0);
    SecurityClearMasterSecret();

    // OpenSSL, under the key of the current UTC day (the day before when the
    // report was built just before midnight).
    SIndependent independent = DecryptIndependently(secret, now, frame);
    SDate reportDay = now;
    if (!independent.tagValid) {
        // A minute back falls on the previous day only just after midnight. At any other time the
        // date is unchanged, the retry fails the same way and the assertion below reports it.
        reportDay = UtcDate(std::time(nullptr) - 60);
        independent = DecryptIndependently(secret, reportDay, frame);
    }
    ASSERT_TRUE(independent.tagValid);
    EXPECT_EQ(independent.secureId, ExpectedSecureId(secret, reportDay, pcbId));
    // Compares the two decoders with each other; the checks after it then look at what the payload
    // says.
    EXPECT_EQ(Bytes(data, data + length), independent.payload);
    ASSERT_EQ(independent.payload.size(), 3u);
    EXPECT_EQ(independent.payload[0], 0xB6);
    EXPECT_EQ(independent.payload[1] & 0xF0, 0x40);
    // A 12-bit number, its top four bits in the low nibble of byte 1: 0x45 0xA1 gives 0x5A1, or
    // 1441.
    const unsigned halfMinute = ((independent.payload[1] & 0x0Fu) << 8) | independent.payload[2];
    // Distance around the day's 2880 half minutes. Adding 2880 first keeps the unsigned difference
    // from wrapping: reported 2879 and now 0 gives 1. A result of 2879 means the report is one
    // step ahead.
    const unsigned distance = (now.halfMinute + 2880 - halfMinute) % 2880;
    EXPECT_TRUE(distance <= 1 || distance == 2879) << halfMinute << " reported, now " << now.halfMinute;

    // Later reports: new frames, the same major and minor.
    ASSERT_TRUE(hub.WaitForOutput(BeaconLog("UpdateFrameCallback"), 5s));
    // Longer than two 400 ms intervals, so the cached frame has time to be replaced before it is
    // read again.
    std::this_thread::sleep_for(1s);
    const auto later = CachedBeacon("1234abcd", 5s);
    ASSERT_TRUE(later.has_value());
    EXPECT_NE(BytesState(*later, "secure_data"), frame);
    EXPECT_EQ(later->GetState("major").GetProperty<std::uint32_t>(), major);
    EXPECT_EQ(later->GetState("minor").GetProperty<std::uint32_t>(), minor);

    const std::string output = hub.Output();
    for (const std::string& line :
         {BeaconLog("Using 'pcb_id' 305441741"),
          BeaconLog("Using 'uuid' : 0x0102030405060708090A0B0C0D0E0F10 length: 16"), BeaconLog("Using 'tx_power' 7"),
          BeaconLog("Master secret loaded from '" + secretFile + "'")}) {
        EXPECT_NE(output.find(line), std::string::npos) << line;
    }
    // No warning of the module's own: every setting was taken.
    for (std::size_t at = output.find("[ WARN ]"); at != std::string::npos; at = output.find("[ WARN ]", at + 1)) {
        const std::string line = output.substr(at, output.find('\n', at) - at);
        EXPECT_EQ(line.find("DISecureBeacon"), std::string::npos) << line;
    }
    // The secret must not leak into the log in its hex form, which is also how the file holds it.
    EXPECT_EQ(output.find(Hex(secret)), std::string::npos);

    hub.Signal(SIGTERM);
    // Besides ending the wait, this collects the remaining output, so the checks below see the
    // complete log.
    ASSERT_TRUE(hub.WaitForExit(kStopBound)) << hub.Output();
    EXPECT_EQ(hub.ExitStatus(), 0);
    EXPECT_EQ(hub.Output().find("[ FATAL ]"), std::string::npos) << hub.Output();
    ExpectNoSanitizerReport(hub);
}

TEST(SecureBeacon, BadSettingsWarnAndAnExposedSecretStopsFrames)
{
    if (!kPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace";
    }
    TemporaryDirectory directory;
    const Bytes secret = TestSecret();
    const std::string secretFile = directory.Write("master.secret", std::string(secret.begin(), secret.end()));
    ASSERT_EQ(::chmod(secretFile.c_str(), 0644), 0);
    // Three settings are refused: a negative pcb_id, a uuid with dashes and a tx_power one above
    // the 7 accepted in the other test. The uuid has the same digits as the default, so only the
    // warning shows that it was rejected.
    const std::string moduleConfig = directory.Write(
        "di-securebeacon.cfg", R"({"di-secure-beacon":{"pcb_id":-5,"uuid":"4d100990-0f3e-444f-8184-a840bbd1aa8c",)"
                               R"("tx_power":8,"frame_generation_interval_ms":250,"master_secret_file":")" +
                                   secretFile + R"("}})");
    HubProcess hub({"-c", WriteHubConfig(directory, moduleConfig)});
    ASSERT_TRUE(hub.WaitForOutput("Service started.\n", kStartBound)) << hub.Output() << hub.Errors();
    ASSERT_EQ(Ask("applications/register", {kApplication}), std::optional<std::string>("OK"));

    const std::string defaultUuid = "0x4D1009900F3E444F8184A840BBD1AA8C length: 16";
    const std::string secretError = BeaconLog("Can't load the master secret from '" + secretFile +
                                              "': accessible to other users (mode 0644, 0600 or 0400 expected). No "
                                              "secure frames are generated until it is fixed");
    // The name is just a label for the failure message. The checks on these lines are not fatal,
    // so one run shows all missing messages.
    const struct {
        const char* name;
        std::string line;
    } expected[] = {
        {"pcb_id", BeaconLog("Can't load 'pcb_id' from config. Using default [4294967295]")},
        {"uuid", BeaconLog("Invalid uuid format from config. Using default: " + defaultUuid)},
        {"tx_power", BeaconLog("'tx_power' from config greater than maximum. Using default [4]")},
        {"defaults in use", BeaconLog("Using 'pcb_id' 4294967295")},
        {"secret file", secretError},
    };
    for (const auto& line : expected) {
        EXPECT_TRUE(hub.WaitForOutput(line.line, 5s)) << line.name << "\n" << hub.Output();
    }
    for (const char* level : {"[ WARN ]", "[ ERROR ]"}) {
        EXPECT_NE(hub.Output().find(std::string(level) + "\t"), std::string::npos) << level;
    }

    // Eight intervals later: no report, the fault logged once, the hub alive.
    std::this_thread::sleep_for(2s);
    // ffffffff is the default pcb_id 4294967295 in hex, the ID a report would carry if one were
    // made despite the refused secret.
    EXPECT_FALSE(CachedBeacon("ffffffff", 300ms).has_value());
    EXPECT_EQ(hub.Output().find("New device discovered: ffffffff"), std::string::npos);
    // The load is tried again at each interval, but the same fault must not fill the log.
    EXPECT_EQ(CountOf(hub.Output(), secretError), 1u);
    EXPECT_TRUE(hub.IsRunning());

    // Fixed on disk: the next interval loads it and the defaults are reported.
    ASSERT_EQ(::chmod(secretFile.c_str(), 0600), 0);
    const auto device = CachedBeacon("ffffffff", 10s);
    ASSERT_TRUE(device.has_value()) << hub.Output();
    // The device already proves the load. This short wait covers the time its log line needs to
    // pass through the pipe to the reader thread.
    EXPECT_TRUE(hub.WaitForOutput(BeaconLog("Master secret loaded from '" + secretFile + "'"), 1s));
    EXPECT_EQ(device->GetState("tx_power").GetProperty<std::int32_t>(), 4);
    const Bytes advertising = BytesState(*device, "advertising_frame");
    // Guards the fixed positions used next: the uuid in bytes 6 to 21, major and minor in 22 to
    // 25, and the measured power in 26.
    ASSERT_EQ(advertising.size(), 29u);
    EXPECT_EQ(Hex(Slice(advertising, 6, 16)), "4d1009900f3e444f8184a840bbd1aa8c");
    EXPECT_EQ(advertising[26], 0xC1);  // -63, index 4

    hub.Signal(SIGTERM);
    ASSERT_TRUE(hub.WaitForExit(kStopBound)) << hub.Output();
    EXPECT_EQ(hub.ExitStatus(), 0);
    EXPECT_EQ(hub.Output().find("[ FATAL ]"), std::string::npos) << hub.Output();
    ExpectNoSanitizerReport(hub);
}
