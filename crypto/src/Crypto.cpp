/*
 * Builds the data and password ciphers on the sealing functions and the secret key file. A Crypto
 * object holds just the derived data key, so its data methods touch no file; the password methods
 * are static and load the secret on each call. Both ciphers pass their leading marker to Seal as
 * associated text, and Open must get the same bytes back.
 */
#include "tarnweld/crypto/Crypto.h"

#include <cstdlib>

#include "AesGcm.h"
#include "SecretKeyFile.h"
#include "tarnweld/base/Exception.h"

namespace Tarnweld {

namespace {

// Leads every data ciphertext; a later format gets another value.
constexpr char kDataFormat = '\x01';
// Leads every password text; authenticated along with the sealed password.
const std::string kPasswordPrefix = "enc1:";

// These texts feed the key derivation: changing one yields another key, and existing ciphertexts
// of that kind no longer open.
const std::string kDataKeyLabel = "tarnweld data key v1";
const std::string kPasswordKeyLabel = "tarnweld password key v1";

CryptoDetail::Key PasswordKey(const CryptoDetail::Key& secret)
{
    return CryptoDetail::DeriveKey(secret.data(), secret.size(), kPasswordKeyLabel);
}

// Holds key material and wipes it when the scope ends.
struct WipedKey {
    CryptoDetail::Key key;
    ~WipedKey() { CryptoDetail::Wipe(key.data(), key.size()); }
};

}  // namespace

Crypto::Crypto(const std::string& key)
    : dataKey_(CryptoDetail::DeriveKey(reinterpret_cast<const unsigned char*>(key.data()), key.size(), kDataKeyLabel))
{
}

Crypto::~Crypto()
{
    CryptoDetail::Wipe(dataKey_.data(), dataKey_.size());
}

std::string Crypto::EncryptData(const std::string& plain) const
{
    const std::string header(1, kDataFormat);
    return header + CryptoDetail::Seal(dataKey_, header, plain);
}

std::string Crypto::DecryptData(const std::string& cipher) const
{
    if (cipher.empty() || cipher[0] != kDataFormat) {
        return {};
    }
    std::string plain;
    // The return value can be ignored because Open leaves plain empty on failure.
    CryptoDetail::Open(dataKey_, cipher.substr(0, 1), cipher.substr(1), plain);
    return plain;
}

std::string Crypto::EncryptPassword(const std::string& password)
{
    const WipedKey secret{CryptoDetail::LoadOrCreateSecret(SecretKeyFilePath())};
    const WipedKey key{PasswordKey(secret.key)};
    return kPasswordPrefix + EncodeBase64(CryptoDetail::Seal(key.key, kPasswordPrefix, password));
}

std::string Crypto::DecryptPassword(const std::string& text)
{
    const std::string path = SecretKeyFilePath();
    // The secret is loaded before the text is examined, so a missing key file is reported even
    // when the text is malformed too.
    const WipedKey secret{CryptoDetail::LoadSecret(path)};

    // A text shorter than the prefix compares unequal here, so the substr below cannot start past
    // the end.
    if (text.compare(0, kPasswordPrefix.size(), kPasswordPrefix) != 0) {
        throw Exception("Crypto", "encrypted password is malformed.");
    }
    const std::string sealed = DecodeBase64(text.substr(kPasswordPrefix.size()));
    // This also catches invalid Base64, which decodes to an empty string. The minimum of 28 bytes
    // is a sealed empty password.
    if (sealed.size() < CryptoDetail::kNonceSize + CryptoDetail::kTagSize) {
        throw Exception("Crypto", "encrypted password is malformed.");
    }
    const WipedKey key{PasswordKey(secret.key)};
    std::string password;
    if (!CryptoDetail::Open(key.key, kPasswordPrefix, sealed, password)) {
        throw Exception("Crypto", "encrypted password does not verify with secret key file " + path + ".");
    }
    return password;
}

std::string Crypto::SecretKeyFilePath()
{
    const char* configured = std::getenv(kSecretKeyFileVariable);
    if (configured != nullptr && configured[0] != '\0') {
        return configured;
    }
    return kDefaultSecretKeyFile;
}

}  // namespace Tarnweld
