#pragma once

#include <cstddef>
#include <string>

#include "tarnweld/crypto/Crypto.h"
#include "tarnweld/tna/ICrypto.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// The application's file cipher: the crypto facility's data encryption under
// the storage key. Every file the application keeps uses the one key.
class Crypto : public ICrypto, public ::Tarnweld::Crypto {
public:
    static constexpr std::size_t kKeyLength = 32;

    // Throws Exception("Crypto", ...) unless the key is exactly 32 printable
    // ASCII characters. The message never contains the key.
    explicit Crypto(const std::string& storageKey);
    ~Crypto() override = default;

    std::string Encrypt(const std::string& data) const override;
    // An empty text when the data was not made under this key or was altered.
    std::string Decrypt(const std::string& data) const override;

    static bool IsValidKey(const std::string& storageKey);
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
