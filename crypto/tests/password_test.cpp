/*
 * Tests the password encryption of Crypto against a key file on disk, both in this process and
 * through a helper program. The fixture points the key file variable at a path where nothing
 * exists yet, so a test starts without a secret; EncryptPassword creates it, while DecryptPassword
 * needs it to be there already. Several tests then damage the key file, the text or the secret and
 * expect an exception whose text names the cause.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "TestSupport.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/crypto/Crypto.h"

namespace {

using Tarnweld::Crypto;
using Tarnweld::Testing::HelperPath;
using Tarnweld::Testing::RunProcess;
using Tarnweld::Testing::TemporaryDirectory;

std::string ReadFile(const std::string& path)
{
    // Binary, since the key is raw bytes. A file that cannot be opened reads as an empty string.
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Points the key file into a fresh directory (in a sub-directory that does
// not exist yet), so that no test ever reaches the real one.
class PasswordCipher : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With an empty path the key file below would be the relative etc/tarnweld/secret.key, so
        // the test stops before the variable is set.
        ASSERT_FALSE(directory_.Path().empty());
        keyFile_ = (directory_.Path() / "etc" / "tarnweld" / "secret.key").string();
        ::setenv(Crypto::kSecretKeyFileVariable, keyFile_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv(Crypto::kSecretKeyFileVariable); }

    // Expects DecryptPassword to fail with a Crypto exception whose text
    // contains the given part.
    static void ExpectRejected(const std::string& text, const std::string& part)
    {
        try {
            const std::string password = Crypto::DecryptPassword(text);
            ADD_FAILURE() << "decrypted " << text << " to " << password;
        } catch (const Tarnweld::Exception& error) {
            const std::string what = error.what();
            // rfind with position 0 can match only at the very start, so this checks the prefix.
            EXPECT_EQ(what.rfind("[ EXCEPTION ] Crypto: ", 0), 0u) << what;
            EXPECT_NE(what.find(part), std::string::npos) << what;
        }
    }

    TemporaryDirectory directory_;
    std::string keyFile_;
};

TEST_F(PasswordCipher, CreatesAPrivateKeyFileAndRoundTrips)
{
    EXPECT_EQ(Crypto::SecretKeyFilePath(), keyFile_);
    const std::string password = "broker pass:word\t\xc3\xa4";
    const std::string text = Crypto::EncryptPassword(password);

    struct stat status {};
    ASSERT_EQ(::stat(keyFile_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // The mask includes the setuid, setgid and sticky bits, so anything beyond read and write for
    // the owner fails.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_size, 32);

    for (const char character : text) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first comparison;
        // where it is unsigned they fail the second.
        EXPECT_TRUE(character > ' ' && character < 0x7f) << "not printable on one line: " << text;
    }
    EXPECT_EQ(text.rfind("enc1:", 0), 0u);
    EXPECT_EQ(Crypto::DecryptPassword(text), password);
    EXPECT_EQ(Crypto::DecryptPassword(Crypto::EncryptPassword("")), "");
}

TEST_F(PasswordCipher, KeepsTheExistingSecret)
{
    const std::string first = Crypto::EncryptPassword("same");
    const std::string secret = ReadFile(keyFile_);
    const std::string second = Crypto::EncryptPassword("same");
    EXPECT_EQ(ReadFile(keyFile_), secret);
    // Two encryptions of one password must differ, yet both open with the one secret.
    EXPECT_NE(first, second);
    EXPECT_EQ(Crypto::DecryptPassword(first), "same");
    EXPECT_EQ(Crypto::DecryptPassword(second), "same");
}

TEST_F(PasswordCipher, MissingKeyFileIsAnErrorNamingThePath)
{
    // AAAA decodes to three bytes, too few for a real text, but the missing key is what has to be
    // reported.
    ExpectRejected("enc1:AAAA", keyFile_);
    // Decrypting must not invent a secret that could never have encrypted anything.
    struct stat status {};
    EXPECT_NE(::stat(keyFile_.c_str(), &status), 0);
}

TEST_F(PasswordCipher, UnusableKeyFileIsAnError)
{
    Crypto::EncryptPassword("x");
    // One byte short of the 32 a new key file has; decrypting and encrypting must both refuse it.
    ASSERT_EQ(::truncate(keyFile_.c_str(), 31), 0);
    ExpectRejected("enc1:AAAA", keyFile_);
    try {
        Crypto::EncryptPassword("x");
        ADD_FAILURE() << "encrypted with a short key file";
    } catch (const Tarnweld::Exception& error) {
        EXPECT_NE(std::string(error.what()).find(keyFile_), std::string::npos) << error.what();
    }
}

TEST_F(PasswordCipher, RejectsMalformedAndAlteredText)
{
    const std::string text = Crypto::EncryptPassword("p4ssw0rd");
    const std::string sealed = Crypto::DecodeBase64(text.substr(5));
    ASSERT_EQ(sealed.size(), 12u + 8u + 16u);

    // The 36 sealed bytes are 48 Base64 characters without padding, so cutting four characters or
    // appending AAAA removes or adds three whole bytes. 27 bytes is one less than the 28 that even
    // an empty password needs.
    const std::string malformed[] = {
        "",
        "p4ssw0rd",
        "enc1:",
        "enc2:" + text.substr(5),
        "ENC1:" + text.substr(5),
        text + "\n",
        text.substr(0, text.size() - 4),
        "enc1:" + Crypto::EncodeBase64(sealed.substr(0, 27)),
        text + "AAAA",
    };
    for (const auto& candidate : malformed) {
        ExpectRejected(candidate, "encrypted password");
    }

    // First and last byte of the 12, 8 and 16 byte stretches. Encoding again after the flip keeps
    // the text well formed and its length right, so the refusal has to come from the verification.
    const std::size_t offsets[] = {0, 11, 12, 19, 20, sealed.size() - 1};
    for (const auto offset : offsets) {
        std::string altered = sealed;
        altered[offset] = static_cast<char>(altered[offset] ^ 0x01);
        ExpectRejected("enc1:" + Crypto::EncodeBase64(altered), "does not verify");
    }
}

TEST_F(PasswordCipher, AnotherSecretDecryptsNothing)
{
    const std::string text = Crypto::EncryptPassword("p4ssw0rd");
    const std::string otherKeyFile = (directory_.Path() / "other.key").string();
    ::setenv(Crypto::kSecretKeyFileVariable, otherKeyFile.c_str(), 1);
    // Without this second key file, decrypting would fail for a missing file and not for the wrong
    // secret.
    Crypto::EncryptPassword("creates the other secret");
    ExpectRejected(text, "does not verify");
}

TEST_F(PasswordCipher, RoundTripsAcrossProcesses)
{
    const std::string password = "shared across runs";
    // The first process creates the key file; this one and a third read it.
    const auto encrypted = RunProcess({HelperPath(), "encrypt-password", password});
    ASSERT_EQ(encrypted.exitStatus, 0) << encrypted.err;
    // The output must be the bare text: a trailing newline would be refused, as tested above.
    EXPECT_EQ(Crypto::DecryptPassword(encrypted.out), password);

    const auto decrypted = RunProcess({HelperPath(), "decrypt-password", Crypto::EncryptPassword(password)});
    ASSERT_EQ(decrypted.exitStatus, 0) << decrypted.err;
    EXPECT_EQ(decrypted.out, password);
}

}  // namespace
