// The texts that the crypto facility decodes: Base64, an encrypted password
// from a configuration file, and a data file's ciphertext. Decoding is strict
// and authenticated: only what the encoders made decodes, and it decodes back
// to what they were given.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tarnweld/base/Exception.h"
#include "tarnweld/crypto/Crypto.h"

namespace {

using Tarnweld::Crypto;

void Expect(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

// A device secret of the run's own in a scratch file, removed at exit.
class SecretKeyFile {
public:
    SecretKeyFile()
    {
        char pattern[] = "/tmp/tarnweld-fuzz-crypto-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            __builtin_trap();
        }
        directory_ = pattern;
        path_ = directory_ + "/secret.key";
        ::setenv(Crypto::kSecretKeyFileVariable, path_.c_str(), 1);
        Crypto::EncryptPassword("made once, so that the file exists");
    }
    ~SecretKeyFile()
    {
        std::remove(path_.c_str());
        ::rmdir(directory_.c_str());
    }

private:
    std::string directory_;
    std::string path_;
};

void CheckBase64(const std::string& text)
{
    const std::string decoded = Crypto::DecodeBase64(text);
    Expect(decoded.empty() || Crypto::EncodeBase64(decoded) == text);
    const std::string encoded = Crypto::EncodeBase64(text);
    Expect(encoded.size() % 4 == 0 && Crypto::DecodeBase64(encoded) == text);
}

void CheckPassword(const std::string& text)
{
    try {
        Crypto::DecryptPassword(text);
        // Only the encrypter's own output decrypts; the fuzzer cannot forge
        // the tag under the run's secret.
        Expect(false);
    } catch (const Tarnweld::Exception&) {
    }
    const std::string encrypted = Crypto::EncryptPassword(text);
    Expect(encrypted.find_first_of("\r\n") == std::string::npos);
    Expect(Crypto::DecryptPassword(encrypted) == text);
}

void CheckData(const std::string& bytes)
{
    static const Crypto cipher("0123456789abcdefghijklmnopqrstuv");
    Expect(cipher.DecryptData(bytes).empty());
    const std::string sealed = cipher.EncryptData(bytes);
    Expect(cipher.DecryptData(sealed) == bytes);
    // The same data under another key never opens.
    Expect(bytes.empty() || Crypto("another key").DecryptData(sealed).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static SecretKeyFile secret;
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckBase64(text);
    CheckPassword(text);
    CheckData(text);
    return 0;
}
