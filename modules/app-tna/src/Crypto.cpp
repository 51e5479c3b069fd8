/*
 * Wraps the base encryption class with a strict check of the storage key, made before the base
 * class sees the key.
 */
#include "tarnweld/tna/Crypto.h"

#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

namespace {

const std::string& CheckedKey(const std::string& storageKey)
{
    if (!Crypto::IsValidKey(storageKey)) {
        throw Exception("Crypto", "the storage key must be exactly 32 printable ASCII characters");
    }
    return storageKey;
}

}  // namespace

// CheckedKey runs inside the base initializer, so a bad key throws before the base constructor
// starts.
Crypto::Crypto(const std::string& storageKey) : ::Tarnweld::Crypto(CheckedKey(storageKey)) {}

std::string Crypto::Encrypt(const std::string& data) const
{
    return EncryptData(data);
}

std::string Crypto::Decrypt(const std::string& data) const
{
    return DecryptData(data);
}

bool Crypto::IsValidKey(const std::string& storageKey)
{
    if (storageKey.size() != kKeyLength) {
        return false;
    }
    for (const char c : storageKey) {
        // Bytes above 0x7F fail for either signedness of char: they are negative or greater than
        // 0x7E.
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
