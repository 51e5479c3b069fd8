// The frames the beacon builds, decrypted and checked by a second, independent
// implementation (OpenSSL's SHA-256 and AES-256-CFB128) as well as by the
// receiving routines, so that a fault shared by sender and receiver shows.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "tarnweld/securebeacon/FrameGenerator.h"
#include "tarnweld/securebeacon/SecureFrames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Tarnweld::DeviceInterfaces::SecureBeacon::FrameGenerator;

// Builds the fixed master secret that the fixture installs and the independent helpers hash, so
// both sides must use these same bytes. Byte i is 0xA5 ^ 7i: the run starts A5, A2 and ends in 7C,
// and the largest product, 31 * 7 = 217, still fits a byte.
Bytes TestSecret()
{
    Bytes secret(32);
    for (std::size_t i = 0; i < secret.size(); ++i) {
        secret[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 7));
    }
    return secret;
}

// The 32-byte digest serves in two ways below: whole as an AES-256 key, and split in halves as two
// 16-byte initialisation vectors.
Bytes Sha256(const Bytes& data)
{
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

// AES-256-CFB128 through OpenSSL.
Bytes Cfb(const Bytes& key, const Bytes& iv, const Bytes& input, bool encrypt)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // CFB keeps the length of its input, so the 16 spare bytes are only headroom for OpenSSL; the
    // resize at the end cuts the buffer back to what was written.
    Bytes output(input.size() + 16);
    int length = 0;
    // OpenSSL gets bare pointers and reads 32 key bytes and 16 vector bytes through them, so
    // shorter vectors must not be passed in.
    EVP_CipherInit_ex(context, EVP_aes_256_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    EVP_CipherUpdate(context, output.data(), &length, input.data(), static_cast<int>(input.size()));
    int final = 0;
    EVP_CipherFinal_ex(context, output.data() + length, &final);
    EVP_CIPHER_CTX_free(context);
    output.resize(static_cast<std::size_t>(length + final));
    return output;
}

// There is no range check: from + count must not exceed the size. That is why the tests assert the
// frame length before they slice.
Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t count)
{
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + count));
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The key is the hash of the secret followed by five bytes: year with its high byte first, month,
// day, slot. For 2026-12-13 and slot 0 these are 07 EA 0C 0D 00.
Bytes IndependentKey(const Bytes& secret, std::uint16_t year, std::uint8_t month, std::uint8_t day, std::uint8_t slot)
{
    return Sha256(
        Cat(secret, {static_cast<std::uint8_t>(year >> 8), static_cast<std::uint8_t>(year), month, day, slot}));
}

// Hashes the secret with the date but no slot, so the identifier changes from day to day and not
// within one.
Bytes IndependentSecureId(const Bytes& secret, std::uint16_t year, std::uint8_t month, std::uint8_t day,
                          std::uint32_t pcbId)
{
    const Bytes digest =
        Sha256(Cat(secret, {static_cast<std::uint8_t>(year >> 8), static_cast<std::uint8_t>(year), month, day}));
    Bytes id(4);
    for (int i = 0; i < 4; ++i) {
        // Each identifier byte, highest first, is added to a digest byte modulo 256 with no carry
        // into its neighbour: FF plus 02 gives 01 and leaves the byte before it alone.
        id[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(((pcbId >> (24 - 8 * i)) & 0xFF) + digest[static_cast<std::size_t>(i)]);
    }
    return id;
}

struct SOffline {
    bool tagValid = false;
    Bytes secureId;
    Bytes payload;
};

// Reads an offline frame with OpenSSL only.
SOffline IndependentOffline(const Bytes& key, const Bytes& frame)
{
    // A frame is 9 header bytes, 4 identifier bytes, the payload and a 13-byte tag, so 29 bytes
    // hold a payload of 3. Fewer than 26 would wrap this unsigned subtraction; callers assert the
    // size first.
    const std::size_t payloadLength = frame.size() - 26;
    // Only the clear header is hashed. The first half of the digest is the vector for the body,
    // the second half the one for the tag, so both can be derived before anything is decrypted.
    const Bytes digest = Sha256(Slice(frame, 0, 9));
    const Bytes body = Cfb(key, Slice(digest, 0, 16), Slice(frame, 9, 4 + payloadLength), false);
    SOffline out;
    out.secureId = Slice(body, 0, 4);
    out.payload = Slice(body, 4, payloadLength);
    // The tag is rebuilt from the decrypted body, hence the order: decrypt first, then encrypt
    // header and plaintext under the second vector and compare the first 13 bytes.
    const Bytes tagStream = Cfb(key, Slice(digest, 16, 16), Cat(Slice(frame, 0, 9), body), true);
    out.tagValid = Slice(tagStream, 0, 13) == Slice(frame, frame.size() - 13, 13);
    return out;
}

// timegm reads the fields as UTC whatever the machine's time zone, so the expected dates hold
// everywhere. The fields count years from 1900 and months from 0: December 2026 is 126 and 11.
std::time_t Utc(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return ::timegm(&tm);
}

// Installs the secret before each test and clears it afterwards, so no test depends on what an
// earlier one left behind.
class BeaconFrames : public ::testing::Test {
protected:
    void SetUp() override { SecuritySetMasterSecret(TestSecret().data()); }
    void TearDown() override { SecurityClearMasterSecret(); }
};

}  // namespace

TEST_F(BeaconFrames, RoutineFramesDecryptWithAnIndependentImplementation)
{
    const Bytes secret = TestSecret();
    const Bytes key = IndependentKey(secret, 2026, 12, 13, 0);
    Bytes ours(32);
    SecurityGenerateKey(2026, 12, 13, 0, ours.data());
    ASSERT_EQ(ours, key);

    const Bytes iv = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    for (std::size_t n = 0; n <= 10; ++n) {
        SCOPED_TRACE("online " + std::to_string(n));
        Bytes data;
        for (std::size_t i = 0; i < n; ++i) {
            data.push_back(static_cast<std::uint8_t>(0x31 * (i + 1)));
        }
        Bytes frame(32);
        std::uint8_t length = 0;
        SecurityEncryptDataV1(key.data(), data.data(), static_cast<std::uint32_t>(n), frame.data(), &length, iv.data(),
                              16);
        frame.resize(length);
        ASSERT_EQ(frame.size(), n + 19);
        const Bytes plain = Cfb(key, Slice(frame, 1, 16), Slice(frame, 17, n + 2), false);
        EXPECT_EQ(Slice(plain, 0, n), data);
        Fletcher16Checksum_init();
        Fletcher16Checksum_update(data.data(), static_cast<std::uint32_t>(n));
        const std::uint16_t checksum = Fletcher16Checksum_getChecksum();
        EXPECT_EQ(plain[n], checksum >> 8);
        EXPECT_EQ(plain[n + 1], checksum & 0xFF);
    }
    const Bytes secureId = IndependentSecureId(secret, 2026, 12, 13, 0x00C0FFEE);
    for (std::size_t n = 0; n <= 3; ++n) {
        SCOPED_TRACE("offline " + std::to_string(n));
        const Bytes payload = Slice({0xB6, 0x45, 0xE5}, 0, n);
        const Bytes header = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
        Bytes frame(32);
        std::uint8_t length = 0;
        SecurityEncryptDataV2(key.data(), payload.data(), static_cast<std::uint32_t>(n), secureId.data(), frame.data(),
                              &length, header.data());
        frame.resize(length);
        ASSERT_EQ(frame.size(), n + 26);
        const SOffline out = IndependentOffline(key, frame);
        EXPECT_TRUE(out.tagValid);
        EXPECT_EQ(out.secureId, secureId);
        EXPECT_EQ(out.payload, payload);
    }
}

TEST_F(BeaconFrames, SecureFrameCarriesTheHalfMinuteUnderTheDaysKey)
{
    const Bytes secret = TestSecret();
    const std::uint32_t pcbId = 0x1234ABCD;
    FrameGenerator generator(pcbId, Bytes(16, 0x11), -63);
    // The cases sit on the edges: the last second of a year and the first of the next, where
    // count, key and identifier all change, then a leap day at second 29, still in half-minute 0.
    const struct {
        std::time_t when;
        std::uint16_t year;
        std::uint8_t month;
        std::uint8_t day;
        Bytes plaintext;
    } cases[] = {
        {Utc(2026, 12, 13, 12, 34, 56), 2026, 12, 13, {0xB6, 0x45, 0xE5}},
        {Utc(2026, 12, 31, 23, 59, 59), 2026, 12, 31, {0xB6, 0x4B, 0x3F}},
        {Utc(2027, 1, 1, 0, 0, 0), 2027, 1, 1, {0xB6, 0x40, 0x00}},
        {Utc(2028, 2, 29, 0, 0, 29), 2028, 2, 29, {0xB6, 0x40, 0x00}},
    };
    Bytes previousHeader;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        const Bytes frame = generator.GenerateSecureDataAt(c.when);
        ASSERT_EQ(frame.size(), 29u);
        EXPECT_NE(frame[0] & 0x80, 0);
        // For the first case the previous header is empty, so this comparison starts to mean
        // something with the second.
        EXPECT_NE(Slice(frame, 0, 9), previousHeader);  // drawn anew for every frame
        previousHeader = Slice(frame, 0, 9);

        const SOffline out = IndependentOffline(IndependentKey(secret, c.year, c.month, c.day, 0), frame);
        EXPECT_TRUE(out.tagValid);
        EXPECT_EQ(out.payload, c.plaintext);
        EXPECT_EQ(out.secureId, IndependentSecureId(secret, c.year, c.month, c.day, pcbId));

        // A validator at that hour with one key per day and the day as index.
        std::uint8_t data[16];
        std::uint8_t length = 0;
        std::uint8_t online = 0;
        std::uint8_t secureId[4];
        // The same identifier as pcbId, written out high byte first as the receiving routine takes
        // it.
        const std::uint8_t deviceId[4] = {0x12, 0x34, 0xAB, 0xCD};
        std::tm utc{};
        ::gmtime_r(&c.when, &utc);
        EXPECT_EQ(SecurityDecryptData3Hours(c.year, c.month, c.day, static_cast<std::uint8_t>(utc.tm_hour), 24, 1,
                                            deviceId, frame.data(), 29, data, &length, &online, secureId),
                  0);
        EXPECT_EQ(Bytes(data, data + length), c.plaintext);
    }
}

TEST_F(BeaconFrames, PlaintextTable)
{
    // The last two bytes are 0x4000 plus the half-minutes since midnight. 12:34:56 gives 12 * 120
    // + 34 * 2 + 1 = 1509 = 0x5E5, hence 45 E5; 02:08:00 gives 256, the first carry into the
    // middle byte. The day's last value, 2879 = 0xB3F, stays within 12 bits.
    const struct {
        unsigned hour, minute, second;
        Bytes plaintext;
    } cases[] = {
        {12, 34, 56, {0xB6, 0x45, 0xE5}}, {23, 59, 59, {0xB6, 0x4B, 0x3F}}, {0, 0, 0, {0xB6, 0x40, 0x00}},
        {0, 0, 30, {0xB6, 0x40, 0x01}},   {2, 8, 0, {0xB6, 0x41, 0x00}},
    };
    for (const auto& c : cases) {
        Bytes out(3);
        FrameGenerator::GenerateDataToEncrypt(out.data(), c.hour, c.minute, c.second);
        EXPECT_EQ(out, c.plaintext) << c.hour << ":" << c.minute << ":" << c.second;
    }
}

TEST_F(BeaconFrames, AdvertisingStructureAndStableMajorMinor)
{
    const Bytes uuid = {0x4D, 0x10, 0x09, 0x90, 0x0F, 0x3E, 0x44, 0x4F, 0x81, 0x84, 0xA8, 0x40, 0xBB, 0xD1, 0xAA, 0x8C};
    FrameGenerator generator(0xFFFFFFFF, uuid, -63);
    generator.GenerateSecureDataAt(Utc(2026, 12, 13, 10, 0, 0));
    const std::uint16_t major = generator.GetMajor();
    const std::uint16_t minor = generator.GetMinor();

    const Bytes frame = generator.GenerateAdvertisingFrame();
    // The leading 0x1A counts the 26 bytes from 0xFF up to 0xC1, which is the generator's -63 as a
    // signed byte. Major and minor are taken from the getters, so this checks their place and byte
    // order, not their values.
    Bytes expected = {0x1A, 0xFF, 0x4C, 0x00, 0x02, 0x15};
    expected = Cat(expected, uuid);
    expected =
        Cat(expected, {static_cast<std::uint8_t>(major >> 8), static_cast<std::uint8_t>(major),
                       static_cast<std::uint8_t>(minor >> 8), static_cast<std::uint8_t>(minor), 0xC1, 0x1E, 0x16});
    EXPECT_EQ(frame, expected);
    ASSERT_EQ(frame.size(), 29u);

    // Later frames, across days, keep major and minor.
    for (std::time_t when : {Utc(2026, 12, 13, 10, 0, 20), Utc(2026, 12, 14, 0, 0, 1), Utc(2027, 3, 1, 5, 0, 0)}) {
        generator.GenerateSecureDataAt(when);
        EXPECT_EQ(generator.GetMajor(), major);
        EXPECT_EQ(generator.GetMinor(), minor);
    }
}

// Needs no secret and so no fixture. Zero must still give one digit, and the last value needs 37
// bits, so the parameter must be wider than 32.
TEST(BeaconPCBIdText, LowerCaseHexadecimalWithoutLeadingZeros)
{
    using Tarnweld::DeviceInterfaces::SecureBeacon::PCBIdAsString;
    EXPECT_EQ(PCBIdAsString(0xFFFFFFFF), "ffffffff");
    EXPECT_EQ(PCBIdAsString(255), "ff");
    EXPECT_EQ(PCBIdAsString(4096), "1000");
    EXPECT_EQ(PCBIdAsString(0), "0");
    EXPECT_EQ(PCBIdAsString(0x1234ABCDEFull), "1234abcdef");
}
