// The secure frame routines against published vectors (FIPS 180-4, FIPS 197,
// SP 800-38A), golden values of the derivations, and the sending side
// against the receiving side, including every rejection the receiver makes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tarnweld/securebeacon/SecureFrames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two digits per byte. An odd last digit is dropped, and std::stoul throws when a pair does
// not start with a hexadecimal digit.
Bytes FromHex(const std::string& hex)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Digits come out in lower case, which the expected strings must match because they are compared
// as text.
std::string ToHex(const std::uint8_t* data, std::size_t length)
{
    static const char* kDigits = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0x0F];
    }
    return text;
}

// The digest is turned into text before returning, because sha256_final hands out a pointer to a
// buffer that the next computation overwrites.
std::string Sha256Hex(const std::string& text)
{
    sha256_init();
    sha256_update(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::uint32_t>(text.size()));
    return ToHex(sha256_final(), 32);
}

std::uint16_t Fletcher(const Bytes& data)
{
    Fletcher16Checksum_init();
    Fletcher16Checksum_update(data.data(), static_cast<std::uint32_t>(data.size()));
    return Fletcher16Checksum_getChecksum();
}

// Values wrap after 0xFF, so Sequence(257, 'a') ends with 'a' again.
Bytes Sequence(std::size_t length, std::uint8_t first = 0)
{
    Bytes bytes;
    bytes.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(first + i));
    }
    return bytes;
}

// Every test runs with the secret 00 01 .. 1F.
class SecureFrames : public ::testing::Test {
protected:
    void SetUp() override { SecuritySetMasterSecret(Sequence(32).data()); }
    // The secret is process-wide, so it is cleared here to keep one test's secret, including one
    // replaced halfway through, from reaching the next.
    void TearDown() override { SecurityClearMasterSecret(); }

    static Bytes Key(std::uint16_t year, std::uint8_t month, std::uint8_t day, std::uint8_t slot)
    {
        Bytes key(32);
        SecurityGenerateKey(year, month, day, slot, key.data());
        return key;
    }
    // dayIndex is the day of the month divided by the ID period in days; with a period of 1 it is
    // the day itself.
    static Bytes SecureId(std::uint16_t year, std::uint8_t month, std::uint8_t dayIndex, const Bytes& device)
    {
        Bytes id(4);
        SecurityGenerateSecureID(year, month, dayIndex, device.data(), id.data());
        return id;
    }
    // The sender returns 0 even when it refuses its input, and then leaves length at 0. More than
    // 10 data bytes would therefore pass the check here and give an empty frame, so callers should
    // check the size as well.
    static Bytes Online(const Bytes& key, const Bytes& data, const Bytes& iv)
    {
        Bytes frame(64, 0xEE);
        std::uint8_t length = 0;
        EXPECT_EQ(SecurityEncryptDataV1(key.data(), data.data(), static_cast<std::uint32_t>(data.size()), frame.data(),
                                        &length, iv.data(), 16),
                  0);
        frame.resize(length);
        return frame;
    }
    // header must hold 9 bytes and secureId 4. As with Online, a refused payload, here one of more
    // than 3 bytes, shows up as an empty frame and not as a failed expectation.
    static Bytes Offline(const Bytes& key, const Bytes& payload, const Bytes& secureId, const Bytes& header)
    {
        Bytes frame(64, 0xEE);
        std::uint8_t length = 0;
        EXPECT_EQ(SecurityEncryptDataV2(key.data(), payload.data(), static_cast<std::uint32_t>(payload.size()),
                                        secureId.data(), frame.data(), &length, header.data()),
                  0);
        frame.resize(length);
        return frame;
    }

    // The 0xAA fillers show whether the receiver wrote an output: online becomes 0 or 1 when
    // written, and an untouched secure ID still reads AA AA AA AA.
    struct SDecrypted {
        int result = -1;
        Bytes data;
        std::uint8_t online = 0xAA;
        Bytes secureId = Bytes(4, 0xAA);
    };
    static SDecrypted Decrypt(const Bytes& key, const Bytes& frame)
    {
        SDecrypted out;
        std::uint8_t data[32] = {};
        std::uint8_t length = 0;
        out.result = SecurityDecryptData(key.data(), frame.data(), static_cast<std::uint32_t>(frame.size()), data,
                                         &length, &out.online, out.secureId.data());
        // The data counts only on success. After a failure it is left empty, whatever the receiver
        // put into the buffer or the length.
        out.data.assign(data, data + (out.result == 0 ? length : 0));
        return out;
    }
};

// The window test changes the last byte to 0xCE to get a secure ID that belongs to another device.
const Bytes kDevice = {0x12, 0x34, 0xAB, 0xCD};

}  // namespace

TEST(SecureFramesSha256, MatchesPublishedVectors)
{
    const struct {
        std::string input;
        std::string digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        // 55, 56 and 64 bytes: the padding fits, just misses and needs a block of its own.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.size());
        EXPECT_EQ(Sha256Hex(c.input), c.digest);
    }

    // A million times "a", byte by byte.
    sha256_init();
    // 1000000 is 15625 times 64, so the last byte completes a block and the padding fills a
    // further block of its own.
    for (int i = 0; i < 1000000; ++i) {
        sha256_update_byte('a');
    }
    EXPECT_EQ(ToHex(sha256_final(), 32), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(SecureFramesAes256Cfb, MatchesPublishedVectorsInBothDirections)
{
    // SP 800-38A F.3.13 / F.3.14, CFB128-AES256.
    const Bytes key = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = FromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const Bytes cipher = FromHex(
        "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
        "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471");

    // Whole blocks and lengths that end inside a block.
    for (std::size_t length : {std::size_t{64}, std::size_t{1}, std::size_t{17}, std::size_t{50}}) {
        SCOPED_TRACE(length);
        Bytes data(plain.begin(), plain.begin() + static_cast<long>(length));
        // The routines work in place, so each length starts from a fresh copy of the plain text,
        // and the decryption below runs on the output of the encryption.
        Bytes ivCopy = iv;
        EXPECT_EQ(AES256EncryptCFB(key.data(), ivCopy.data(), data.data(), static_cast<std::uint16_t>(length)), 0);
        EXPECT_EQ(data, Bytes(cipher.begin(), cipher.begin() + static_cast<long>(length)));
        EXPECT_EQ(AES256DecryptCFB(key.data(), ivCopy.data(), data.data(), static_cast<std::uint16_t>(length)), 0);
        EXPECT_EQ(data, Bytes(plain.begin(), plain.begin() + static_cast<long>(length)));
        // The IV must come back unchanged, as the decryption above reuses the same copy. A routine
        // that kept its chaining value there would break that second call.
        EXPECT_EQ(ivCopy, iv);
    }

    // FIPS 197 C.3: the first keystream block is the cipher of the IV.
    const Bytes blockKey = Sequence(32);
    // CFB XORs the plain text with the encrypted IV, so 16 zero bytes come out as that encrypted
    // block itself and can be compared with the block cipher vector.
    Bytes zeros(16, 0);
    AES256EncryptCFB(blockKey.data(), FromHex("00112233445566778899aabbccddeeff").data(), zeros.data(), 16);
    EXPECT_EQ(ToHex(zeros.data(), 16), "8ea2b7ca516745bfeafc49904b496089");
}

TEST(SecureFramesFletcher16, GivesTheFrameChecksum)
{
    // The low byte is the sum of the bytes and the high byte the sum of the running sums, both
    // reduced modulo 255. For "abc" the sums are 97 + 98 + 99 = 294, which leaves 39 (0x27), and
    // 97 + 195 + 294 = 586, which leaves 76 (0x4C).
    const struct {
        Bytes data;
        std::uint16_t checksum;
    } cases[] = {
        {{}, 0xFFFF},
        {{'a', 'b', 'c'}, 0x4C27},
        {{0x80, 0x80}, 0x8100},  // a final fold of 0x100 sets bit 8 through the OR
        {Sequence(40), 0xCD0F},  // folds at the 21st byte
        {Sequence(256), 0x54FF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.size());
        EXPECT_EQ(Fletcher(c.data), c.checksum);
    }

    // The fold counter carries over between updates.
    const Bytes data = Sequence(40);
    Fletcher16Checksum_init();
    Fletcher16Checksum_update(data.data(), 7);
    Fletcher16Checksum_update(data.data() + 7, 33);
    EXPECT_EQ(Fletcher16Checksum_getChecksum(), 0xCD0F);
    // The 21st byte starts a new run, so 40 bytes leave 20. A counter that restarted with the
    // second update would have seen 33 bytes and stand at 13.
    EXPECT_EQ(g_sFletcher16Data.counter, 20u);

    // The byte count runs in 8 bits: 257 bytes process one.
    const Bytes many = Sequence(257, 'a');
    Fletcher16Checksum_init();
    Fletcher16Checksum_update(many.data(), 257);
    // 257 is 0x101 and keeps 1 in 8 bits, so the result must equal the checksum of the first byte
    // alone.
    EXPECT_EQ(Fletcher16Checksum_getChecksum(), Fletcher({'a'}));

    EXPECT_EQ(SecurityValidateDataChecksum(0x4C27, reinterpret_cast<const std::uint8_t*>("abc"), 3), 0);
    // The same two bytes in swapped order must fail, which pins down which half is which; the next
    // line is off by one in the low half.
    EXPECT_NE(SecurityValidateDataChecksum(0x274C, reinterpret_cast<const std::uint8_t*>("abc"), 3), 0);
    EXPECT_NE(SecurityValidateDataChecksum(0x4C28, reinterpret_cast<const std::uint8_t*>("abc"), 3), 0);
}

TEST_F(SecureFrames, DerivationsMatchGoldenValues)
{
    // SHA-256(secret | 07 E9 06 0F 00), SHA-256(secret | 07 E9 06 0F) + device
    // identifier, SHA-256(secret | 01 02 03 04) mod 10 per byte.
    EXPECT_EQ(ToHex(Key(2025, 6, 15, 0).data(), 32),
              "6accb3451c0faf5cb9edf4c0a482054ae13535f3e4c54c067bd3c8f3577f8cde");
    EXPECT_EQ(ToHex(SecureId(2025, 6, 15, kDevice).data(), 4), "dd91952e");
    // One byte more than the 16 digits. The X in the last place must survive, which shows that the
    // routine writes neither a terminator nor a 17th digit.
    std::uint8_t pin[17];
    std::memset(pin, 'X', sizeof pin);
    const std::uint8_t input[4] = {1, 2, 3, 4};
    SecurityGeneratePin(input, pin);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pin), 17), "4746948063554317X");
    SecurityGeneratePin(nullptr, pin);  // nothing happens

    // Another secret gives another key.
    SecuritySetMasterSecret(Sequence(32, 1).data());
    EXPECT_NE(ToHex(Key(2025, 6, 15, 0).data(), 32),
              "6accb3451c0faf5cb9edf4c0a482054ae13535f3e4c54c067bd3c8f3577f8cde");
}

TEST_F(SecureFrames, EveryFrameTheSenderBuildsDecrypts)
{
    const Bytes key = Key(2026, 12, 13, 0);
    const Bytes iv = Sequence(16, 0x40);
    // 10 data bytes are the most an online frame takes. The 19 bytes around them are the kind
    // byte, the 16-byte IV and the 2-byte checksum, so the longest frame has 29.
    for (std::size_t n = 0; n <= 10; ++n) {
        SCOPED_TRACE("online " + std::to_string(n));
        const Bytes data = Sequence(n, 0xA0);
        const Bytes frame = Online(key, data, iv);
        ASSERT_EQ(frame.size(), n + 19);
        EXPECT_EQ(frame[0], 0x00);
        EXPECT_EQ(Bytes(frame.begin() + 1, frame.begin() + 17), iv);
        const auto out = Decrypt(key, frame);
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.online, 1);
        EXPECT_EQ(out.data, data);
        EXPECT_EQ(out.secureId, Bytes(4, 0xAA));  // an online frame leaves it alone
    }
    const Bytes secureId = SecureId(2026, 12, 13, kDevice);
    // The 26 fixed bytes are a 9-byte header, the 4-byte secure ID and a 13-byte tag. With the
    // maximum of 3 payload bytes the frame reaches 29, the same limit as online.
    for (std::size_t n = 0; n <= 3; ++n) {
        SCOPED_TRACE("offline " + std::to_string(n));
        const Bytes payload = Sequence(n, 0xB6);
        const Bytes header = Sequence(9, 0x05);  // bit 7 clear: the sender sets it
        const Bytes frame = Offline(key, payload, secureId, header);
        ASSERT_EQ(frame.size(), n + 26);
        // The first header byte is 0x05, and with bit 7 set it becomes 0x85. The other eight must
        // arrive unchanged.
        EXPECT_EQ(frame[0], 0x85);
        EXPECT_EQ(Bytes(frame.begin() + 1, frame.begin() + 9), Bytes(header.begin() + 1, header.end()));
        const auto out = Decrypt(key, frame);
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.online, 0);
        EXPECT_EQ(out.data, payload);
        EXPECT_EQ(out.secureId, secureId);
        EXPECT_EQ(Decrypt(Key(2026, 12, 14, 0), frame).result, 8);  // another day's key
    }

    // The empty online frame carries the checksum of no bytes.
    const Bytes empty = Online(key, {}, iv);
    // Skips the kind byte and the IV, which leaves just the two encrypted checksum bytes.
    Bytes tail(empty.begin() + 17, empty.end());
    AES256DecryptCFB(key.data(), iv.data(), tail.data(), 2);
    EXPECT_EQ(tail, Bytes({0xFF, 0xFF}));
}

TEST_F(SecureFrames, SendersRefuseOversizedInputWithoutWriting)
{
    const Bytes key = Key(2026, 1, 1, 0);
    Bytes frame(64, 0xEE);
    // An arbitrary filler, like the 0xEE in the frame. Both senders return 0 for a refusal too, so
    // the untouched outputs are what tells it from success.
    std::uint8_t length = 0x77;
    const Bytes data = Sequence(11);
    // 11 bytes are one more than an online frame takes, and the 4 passed below are one more than
    // an offline frame takes.
    EXPECT_EQ(SecurityEncryptDataV1(key.data(), data.data(), 11, frame.data(), &length, Sequence(16).data(), 16), 0);
    EXPECT_EQ(SecurityEncryptDataV2(key.data(), data.data(), 4, Sequence(4).data(), frame.data(), &length,
                                    Sequence(9).data()),
              0);
    EXPECT_EQ(frame, Bytes(64, 0xEE));
    EXPECT_EQ(length, 0x77);
}

TEST_F(SecureFrames, LengthAndFirstByteChecks)
{
    // Result 2 is an empty frame, 3 a length outside the range of its kind (19 to 29 online, 26 to
    // 29 offline) and 4 an unknown first byte. 0x00 means online and a set bit 7 offline. The
    // 5-byte frame starting with 0x01 gives 4 and not 3, because without a known kind there is no
    // range to check against.
    const struct {
        std::size_t length;
        std::uint8_t first;
        int result;
        int online;  // -1: not written
    } cases[] = {
        {0, 0x00, 2, -1},  {30, 0x00, 3, -1}, {30, 0x80, 3, -1}, {255, 0x80, 3, -1}, {18, 0x00, 3, -1},
        {19, 0x00, 0, 1},  {29, 0x00, 0, 1},  {25, 0x80, 3, -1}, {26, 0x80, 0, 0},   {29, 0xFF, 0, 0},
        {29, 0x01, 4, -1}, {26, 0x7F, 4, -1}, {5, 0x01, 4, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, first " + std::to_string(c.first));
        // The buffer has at least one byte because the next line writes frame[0] even for the case
        // of length 0; the routine is still told 0.
        Bytes frame(c.length == 0 ? 1 : c.length, 0x11);
        frame[0] = c.first;
        std::uint8_t online = 0xAA;
        EXPECT_EQ(SecurityValidateDataLength(frame.data(), static_cast<std::uint32_t>(c.length), &online), c.result);
        EXPECT_EQ(online, c.online < 0 ? 0xAA : c.online);
        // The dispatcher passes on the same result before touching anything.
        if (c.result != 0) {
            const Bytes key = Key(2026, 1, 1, 0);
            std::uint8_t out[32];
            std::uint8_t length = 0;
            EXPECT_EQ(SecurityDecryptData(key.data(), frame.data(), static_cast<std::uint32_t>(c.length), out, &length,
                                          &online, out),
                      c.result);
        }
    }

    std::uint8_t out[32];
    std::uint8_t length = 0;
    std::uint8_t online = 0;
    const Bytes key = Key(2026, 1, 1, 0);
    // A frame of 26 bytes starting with 0x80 passes the length check, so the result 1 below can
    // come only from the null pointer.
    const Bytes frame(26, 0x80);
    EXPECT_EQ(SecurityDecryptData(nullptr, frame.data(), 26, out, &length, &online, out), 1);
    EXPECT_EQ(SecurityDecryptData(key.data(), frame.data(), 26, out, &length, nullptr, out), 1);
    EXPECT_EQ(SecurityDecryptData(key.data(), frame.data(), 26, out, &length, &online, nullptr), 1);
}

TEST_F(SecureFrames, TamperedFramesAreRefused)
{
    const Bytes key = Key(2026, 3, 1, 0);
    const Bytes online = Online(key, Sequence(10, 0x30), Sequence(16, 0x70));
    // Byte 0 is the frame kind: changed, the frame is no online frame any more.
    for (std::size_t at = 1; at < online.size(); ++at) {
        // The 10 data and 2 checksum bytes fit into one CFB block, so a flipped bit there changes
        // just the same plain byte, by 1 or by 128. Neither is a multiple of 255, so the checksum
        // notices. A flipped IV bit changes the whole keystream block instead.
        for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
            SCOPED_TRACE("online byte " + std::to_string(at) + " ^ " + std::to_string(flip));
            Bytes bad = online;
            bad[at] ^= flip;
            EXPECT_EQ(Decrypt(key, bad).result, 8);
        }
    }
    Bytes kind = online;
    // 0x01 is neither 0x00 nor has bit 7 set, so the frame is turned away for its kind, before any
    // decryption.
    kind[0] = 0x01;
    EXPECT_EQ(Decrypt(key, kind).result, 4);

    // The tag covers header and secure ID; the payload bytes (13 to 15) lie
    // past the 13 tag bytes of the CFB stream and are not covered by it.
    const Bytes offline = Offline(key, {0xB6, 0x45, 0xE5}, SecureId(2026, 3, 1, kDevice), Sequence(9, 0x80));
    // Byte 0 can be included here: 0x80 becomes 0x81, which still marks an offline frame, so the
    // tag check has to refuse it.
    for (std::size_t at = 0; at < offline.size(); ++at) {
        if (at >= 13 && at < 16) {
            continue;
        }
        SCOPED_TRACE("offline byte " + std::to_string(at));
        Bytes bad = offline;
        bad[at] ^= 0x01;
        EXPECT_EQ(Decrypt(key, bad).result, 8);
    }
    // The direct receivers refuse lengths outside their kind without reading past the frame.
    std::uint8_t out[32];
    std::uint8_t length = 0;
    // 18 and 25 are one below the shortest frame of each kind. Called directly, the receivers
    // answer 8, where the dispatcher answers 3 for the same lengths.
    EXPECT_EQ(SecurityDecryptDataOnline(key.data(), online.data(), 18, out, &length), 8);
    EXPECT_EQ(SecurityDecryptDataOffline(key.data(), offline.data(), 25, out, &length, out), 8);
}

TEST_F(SecureFrames, KeyListsFindTheirKey)
{
    const Bytes right = Key(2026, 5, 5, 0);
    const Bytes frame = Offline(right, {0x01, 0x02}, SecureId(2026, 5, 5, kDevice), Sequence(9, 0x90));
    // Joins 32-byte keys into one list: wrongBefore wrong ones, the right one if wanted, then
    // wrongAfter wrong ones.
    const auto list = [&](std::size_t wrongBefore, bool withRight, std::size_t wrongAfter) {
        Bytes keys;
        for (std::size_t i = 0; i < wrongBefore + wrongAfter; ++i) {
            // The days run from 6 to 25 and so miss the right key's day 5. They repeat after 20
            // keys, but the slot differs for each i, so no two wrong keys share their inputs. With
            // at most 255 wrong keys i stays within 8 bits.
            const Bytes wrong = Key(2026, 5, static_cast<std::uint8_t>(6 + i % 20), static_cast<std::uint8_t>(i));
            keys.insert(keys.end(), wrong.begin(), wrong.end());
            if (withRight && i + 1 == wrongBefore) {
                keys.insert(keys.end(), right.begin(), right.end());
            }
        }
        // The loop adds the right key after the last leading wrong one, a point it does not reach
        // when there are none, so that case is handled here.
        if (withRight && wrongBefore == 0) {
            keys.insert(keys.begin(), right.begin(), right.end());
        }
        return keys;
    };
    // Result 7 means that the list is not a multiple of 32 bytes, and 8 that no key fits the
    // frame. An empty list is a multiple of 32 and so gives 8.
    const struct {
        const char* name;
        Bytes keys;
        int result;
    } cases[] = {
        {"right key only", list(0, true, 0), 0},
        {"right key third", list(2, true, 3), 0},
        {"right key last of 255", list(254, true, 0), 0},
        {"no right key", list(3, false, 0), 8},
        {"empty list", {}, 8},
        {"33 bytes", Bytes(33, 0), 7},
        {"31 bytes", Bytes(31, 0), 7},
        // 256 keys count as none: the count is 8 bits wide.
        {"right key among 256", list(255, true, 0), 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t data[32];
        std::uint8_t length = 0;
        std::uint8_t online = 0;
        std::uint8_t secureId[4];
        EXPECT_EQ(
            SecurityDecryptDataMultiKey(c.keys.data(), static_cast<std::uint32_t>(c.keys.size()), frame.data(),
                                        static_cast<std::uint32_t>(frame.size()), data, &length, &online, secureId),
            c.result);
        if (c.result == 0) {
            EXPECT_EQ(Bytes(data, data + length), Bytes({0x01, 0x02}));
        }
    }
}

TEST_F(SecureFrames, ThreeHourWindowAcceptsTheNeighbouringHours)
{
    struct SDate {
        std::uint16_t year;
        std::uint8_t month;
        std::uint8_t day;
        std::uint8_t hour;
    };
    // Each row sets the sender's date against the receiver's clock, which also tries the hour
    // before and the hour after. At 23:00 on 31 December 2026 the hour after is 00:00 on 1 January
    // 2027, so a frame built for that day is accepted. Result 1 means that no key of the window
    // fits, and 7 that a key fits but the secure ID is not this device's.
    const struct {
        const char* name;
        SDate sender;    // date and hour the frame was built for (slot = hour / 24)
        SDate receiver;  // the validator's clock
        // The key period counts hours and the ID period days. With 24 the slot is 0 all day; with
        // 1 it equals the hour.
        std::uint8_t keyPeriod;
        std::uint8_t idPeriod;
        bool otherDevice;
        int result;
    } cases[] = {
        {"same day", {2026, 6, 10, 14}, {2026, 6, 10, 14}, 24, 1, false, 0},
        {"next day, year end", {2027, 1, 1, 0}, {2026, 12, 31, 23}, 24, 1, false, 0},
        {"next day, month end", {2026, 5, 1, 0}, {2026, 4, 30, 23}, 24, 1, false, 0},
        {"next day, 28 February of a leap year", {2028, 2, 29, 0}, {2028, 2, 28, 23}, 24, 1, false, 0},
        {"next day, 28 February", {2026, 3, 1, 0}, {2026, 2, 28, 23}, 24, 1, false, 0},
        {"previous day, year start", {2026, 12, 31, 23}, {2027, 1, 1, 0}, 24, 1, false, 0},
        {"previous day, 1 March of a leap year", {2024, 2, 29, 23}, {2024, 3, 1, 0}, 24, 1, false, 0},
        {"previous day, 1 March", {2026, 2, 28, 23}, {2026, 3, 1, 0}, 24, 1, false, 0},
        {"previous day, 1 March of 2100 (no leap year)", {2100, 2, 28, 23}, {2100, 3, 1, 0}, 24, 1, false, 0},
        {"two days off", {2026, 6, 12, 0}, {2026, 6, 10, 23}, 24, 1, false, 1},
        {"29 February is not tried in a common year", {2026, 2, 29, 23}, {2026, 3, 1, 0}, 24, 1, false, 1},
        {"wrong secure ID", {2026, 6, 10, 14}, {2026, 6, 10, 14}, 24, 1, true, 7},
        // Hourly keys: the slots of the hour before and after fit, two hours off does not.
        {"hourly key, hour before", {2026, 6, 10, 13}, {2026, 6, 10, 14}, 1, 1, false, 0},
        {"hourly key, hour after", {2026, 6, 10, 15}, {2026, 6, 10, 14}, 1, 1, false, 0},
        {"hourly key, two hours off", {2026, 6, 10, 16}, {2026, 6, 10, 14}, 1, 1, false, 1},
        {"hourly key, 23:00 of the previous day", {2026, 6, 9, 23}, {2026, 6, 10, 0}, 1, 1, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must divide as the receiver does, or the keys differ: hour 14 gives slot 0 with a period
        // of 24 and slot 14 with a period of 1.
        const std::uint8_t slot = static_cast<std::uint8_t>(c.sender.hour / c.keyPeriod);
        // The date goes into the key as plain numbers, so a key for 29 February 2026 can be built
        // although the day does not exist. The receiver steps back from 1 March to 28 February and
        // must not find it.
        const Bytes key = Key(c.sender.year, c.sender.month, c.sender.day, slot);
        const Bytes id = SecureId(c.sender.year, c.sender.month, static_cast<std::uint8_t>(c.sender.day / c.idPeriod),
                                  c.otherDevice ? Bytes{0x12, 0x34, 0xAB, 0xCE} : kDevice);
        const Bytes frame = Offline(key, {0xB6, 0x40, 0x00}, id, Sequence(9, 0xC0));
        std::uint8_t data[32];
        std::uint8_t length = 0;
        std::uint8_t online = 0;
        std::uint8_t secureId[4];
        EXPECT_EQ(SecurityDecryptData3Hours(c.receiver.year, c.receiver.month, c.receiver.day, c.receiver.hour,
                                            c.keyPeriod, c.idPeriod, kDevice.data(), frame.data(),
                                            static_cast<std::uint8_t>(frame.size()), data, &length, &online, secureId),
                  c.result);
        // The payload is compared only for accepted frames; for the others the result code is all
        // that is checked.
        if (c.result == 0) {
            EXPECT_EQ(Bytes(data, data + length), Bytes({0xB6, 0x40, 0x00}));
        }
    }
}
