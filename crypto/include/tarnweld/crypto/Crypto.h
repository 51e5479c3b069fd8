#pragma once

#include <array>
#include <string>

namespace Tarnweld {

// Password protection for configuration files, keyed encryption of data files
// and Base64. Every argument and result is a byte string.
//
// Data ciphertext (EncryptData/DecryptData): one format byte (0x01), a random
// 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag. The AES key is
// derived from the instance key with HKDF-SHA256 under a label of its own, and
// the format byte is authenticated with the message. A ciphertext that was
// altered, cut short, made under another key or is not ours at all never
// decrypts: DecryptData then returns an empty string rather than throwing,
// because its callers treat content that does not parse as a failed check.
//
// Password text (EncryptPassword/DecryptPassword): "enc1:" followed by the
// Base64 form of nonce, ciphertext and tag, AES-256-GCM under a key derived
// from the device secret. The secret is 32 random bytes in a key file, never
// part of the program: the path is kDefaultSecretKeyFile unless the
// environment variable named by kSecretKeyFileVariable names another file.
// EncryptPassword creates the key file (mode 0600, missing parent directories
// with 0755) when none exists; DecryptPassword never creates it.
class Crypto {
public:
    static constexpr const char* kDefaultSecretKeyFile = "/etc/tarnweld/secret.key";
    static constexpr const char* kSecretKeyFileVariable = "TARNWELD_SECRET_KEY_FILE";

    // The key is meant to be 32 printable characters; any text is accepted and
    // stretched with HKDF, so a shorter key only means a weaker one.
    explicit Crypto(const std::string& key);
    Crypto(const Crypto& other) = default;
    Crypto& operator=(const Crypto& other) = default;
    virtual ~Crypto();

    std::string EncryptData(const std::string& plain) const;
    // Returns an empty string when the ciphertext does not verify.
    std::string DecryptData(const std::string& cipher) const;

    // Returns printable text without line breaks. Throws Exception("Crypto", ...)
    // when the key file cannot be read or created.
    static std::string EncryptPassword(const std::string& password);
    // Throws Exception("Crypto", ...) when the key file is missing or unusable
    // and when the text is malformed, altered or made with another secret. An
    // exception rather than an empty result: an empty password could otherwise
    // pass for a matching empty credential.
    static std::string DecryptPassword(const std::string& text);

    // RFC 4648 section 4: standard alphabet, "=" padding, no line breaks.
    static std::string EncodeBase64(const std::string& bytes);
    // Strict: any character outside the alphabet (whitespace included), a length
    // that is not a multiple of four, misplaced padding or non-zero padding bits
    // make the whole input invalid, and the result is an empty string.
    static std::string DecodeBase64(const std::string& text);

    // The key file path in force: the environment variable when it is set and
    // not empty, the default path otherwise.
    static std::string SecretKeyFilePath();

private:
    std::array<unsigned char, 32> dataKey_{};
};

}  // namespace Tarnweld
