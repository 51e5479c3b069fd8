#pragma once

#include <array>
#include <cstddef>
#include <string>

// AES-256-GCM sealing shared by the data and the password cipher.
namespace Tarnweld::CryptoDetail {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using Key = std::array<unsigned char, kKeySize>;

// HKDF-SHA256 without salt; the label keeps keys for different purposes apart
// even when they come from the same secret.
Key DeriveKey(const unsigned char* secret, std::size_t secretSize, const std::string& label);

// Returns nonce, ciphertext and tag; the nonce is fresh from the system's
// random source. The associated text is authenticated but not stored.
std::string Seal(const Key& key, const std::string& associated, const std::string& plain);

// Verifies and decrypts what Seal returned. Returns false, leaving plain empty,
// when the input is too short or does not verify.
bool Open(const Key& key, const std::string& associated, const std::string& sealed, std::string& plain);

// A memset that the optimiser may not drop, for key material.
void Wipe(void* data, std::size_t size);

}  // namespace Tarnweld::CryptoDetail
