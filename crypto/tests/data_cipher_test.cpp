/*
 * Checks the data cipher through round trips, fresh nonces, a wrong key, damaged input and
 * exchange with another process. Offsets into a ciphertext follow its layout: format byte at 0,
 * nonce at 1 to 12, body from 13 and tag in the last 16 bytes. The final test starts the helper
 * program, which must already be built at HelperPath.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "tarnweld/crypto/Crypto.h"

namespace {

using Tarnweld::Crypto;
using Tarnweld::Testing::HelperPath;
using Tarnweld::Testing::RunProcess;

// The two keys differ in the last character alone.
const std::string kKey = "0123456789abcdefghijABCDEFGHIJ!#";
const std::string kOtherKey = "0123456789abcdefghijABCDEFGHIJ!$";

// Format byte, nonce and tag around the ciphertext.
constexpr std::size_t kOverhead = 1 + 12 + 16;

// Includes the zero byte and bytes from 0x80 up, which would show up any handling as C strings or
// signed values.
std::string AllByteValues()
{
    std::string bytes;
    for (int value = 0; value < 256; ++value) {
        bytes += static_cast<char>(value);
    }
    return bytes;
}

TEST(DataCipher, RoundTripsAnyBytes)
{
    const Crypto crypto(kKey);
    const std::string samples[] = {"", "x", "punch;0A1B2C3D;2024-01-01T00:00:00Z\n", AllByteValues(),
                                   std::string(100000, '\0')};
    for (const auto& plain : samples) {
        const std::string cipher = crypto.EncryptData(plain);
        EXPECT_EQ(cipher.size(), plain.size() + kOverhead);
        EXPECT_EQ(crypto.DecryptData(cipher), plain);
        // A copy and a fresh instance with the same key read it too.
        const Crypto copy = crypto;
        EXPECT_EQ(copy.DecryptData(cipher), plain);
        EXPECT_EQ(Crypto(kKey).DecryptData(cipher), plain);
    }
}

TEST(DataCipher, UsesAFreshNonceEachTime)
{
    const Crypto crypto(kKey);
    const std::string plain = "same content";
    const std::string first = crypto.EncryptData(plain);
    const std::string second = crypto.EncryptData(plain);
    // The nonce is compared by itself because reusing one under the same key breaks GCM's
    // protection.
    EXPECT_NE(first.substr(1, 12), second.substr(1, 12));
    EXPECT_NE(first, second);
}

TEST(DataCipher, AnotherKeyDecryptsNothing)
{
    const Crypto crypto(kKey);
    const Crypto other(kOtherKey);
    const std::string cipher = crypto.EncryptData("secret punches");
    EXPECT_EQ(other.DecryptData(cipher), "");
    // Shows that the other instance works, so the empty result above comes from the key mismatch.
    EXPECT_EQ(other.DecryptData(other.EncryptData("mine")), "mine");
}

TEST(DataCipher, RejectsAlteredTruncatedAndForeignInput)
{
    const Crypto crypto(kKey);
    const std::string plain = "a backup file with several punches in it";
    const std::string cipher = crypto.EncryptData(plain);
    ASSERT_EQ(crypto.DecryptData(cipher), plain);

    struct SFlip {
        const char* region;
        std::size_t offset;
    };
    // The plain text has 40 bytes and the ciphertext 69, which puts the body at 13 to 52 and the
    // tag at 53 to 68.
    const SFlip flips[] = {
        {"format byte", 0},
        {"first nonce byte", 1},
        {"last nonce byte", 12},
        {"first body byte", 13},
        {"last body byte", cipher.size() - 17},
        {"first tag byte", cipher.size() - 16},
        {"last tag byte", cipher.size() - 1},
    };
    for (const auto& flip : flips) {
        // Flips the lowest and then the highest bit. A changed format byte is refused before
        // decryption, the other regions by the tag check.
        for (const unsigned char mask : {0x01, 0x80}) {
            std::string altered = cipher;
            altered[flip.offset] = static_cast<char>(altered[flip.offset] ^ mask);
            EXPECT_EQ(crypto.DecryptData(altered), "") << flip.region;
        }
    }

    // Cut to 28 bytes, 27 remain after the format byte and Open refuses the length. Cut to 29, the
    // length passes with an empty body, and the tag check has to fail.
    const std::size_t lengths[] = {0, 1, 13, kOverhead - 1, kOverhead, cipher.size() - 1};
    for (const auto length : lengths) {
        EXPECT_EQ(crypto.DecryptData(cipher.substr(0, length)), "") << "truncated to " << length;
    }
    // The tag is taken from the end, so one extra byte shifts it.
    EXPECT_EQ(crypto.DecryptData(cipher + '\0'), "") << "extended";
    EXPECT_EQ(crypto.DecryptData(plain), "") << "plain text";
    // The format byte is right and the length sufficient, so this input gets as far as the tag
    // check.
    EXPECT_EQ(crypto.DecryptData(std::string(1, '\x01') + std::string(60, '\0')), "") << "zeros";
}

TEST(DataCipher, DecryptsWhatAnotherProcessEncrypted)
{
    const std::string plain = AllByteValues();
    // The data goes through standard input because it contains a zero byte, which would end a
    // command-line argument.
    const auto encrypted = RunProcess({HelperPath(), "encrypt-data", kKey}, plain);
    ASSERT_EQ(encrypted.exitStatus, 0) << encrypted.err;
    EXPECT_EQ(Crypto(kKey).DecryptData(encrypted.out), plain);

    const auto decrypted = RunProcess({HelperPath(), "decrypt-data", kKey}, Crypto(kKey).EncryptData(plain));
    ASSERT_EQ(decrypted.exitStatus, 0) << decrypted.err;
    EXPECT_EQ(decrypted.out, plain);
}

}  // namespace
