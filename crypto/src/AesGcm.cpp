/*
 * Derives keys with HKDF and seals or opens byte strings with AES-256-GCM through Crypto++. Seal
 * and Open share one layout, nonce then body then tag, and both find the parts by offset, so the
 * two must change together. No state is kept between calls; each builds its own cipher object.
 */
#include "AesGcm.h"

#include <crypto++/aes.h>
#include <crypto++/gcm.h>
#include <crypto++/hkdf.h>
#include <crypto++/misc.h>
#include <crypto++/osrng.h>
#include <crypto++/sha.h>

namespace Tarnweld::CryptoDetail {

namespace {

const CryptoPP::byte* Bytes(const std::string& text)
{
    return reinterpret_cast<const CryptoPP::byte*>(text.data());
}

}  // namespace

Key DeriveKey(const unsigned char* secret, std::size_t secretSize, const std::string& label)
{
    Key key{};
    CryptoPP::HKDF<CryptoPP::SHA256> hkdf;
    // The label goes in as HKDF's info argument, after the null salt and its zero length.
    hkdf.DeriveKey(key.data(), key.size(), secret, secretSize, nullptr, 0, Bytes(label), label.size());
    return key;
}

std::string Seal(const Key& key, const std::string& associated, const std::string& plain)
{
    // The parts are written in place: 5 bytes of plain text give 12 + 5 + 16 = 33 bytes, with the
    // nonce at 0, the body at 12 and the tag at 17.
    std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
    auto* out = reinterpret_cast<CryptoPP::byte*>(&sealed[0]);
    // Non-blocking is /dev/urandom (or getrandom), which is what a nonce needs.
    CryptoPP::OS_GenerateRandomBlock(false, out, kNonceSize);

    CryptoPP::GCM<CryptoPP::AES>::Encryption encryption;
    encryption.SetKeyWithIV(key.data(), key.size(), out, kNonceSize);
    encryption.EncryptAndAuthenticate(out + kNonceSize, out + kNonceSize + plain.size(), kTagSize, out,
                                      static_cast<int>(kNonceSize), Bytes(associated), associated.size(), Bytes(plain),
                                      plain.size());
    return sealed;
}

bool Open(const Key& key, const std::string& associated, const std::string& sealed, std::string& plain)
{
    plain.clear();
    // Without this check the unsigned subtraction below would wrap to a huge size. Exactly 28
    // bytes is allowed: that is a sealed empty text, with a body of 0 bytes.
    if (sealed.size() < kNonceSize + kTagSize) {
        return false;
    }
    const std::size_t bodySize = sealed.size() - kNonceSize - kTagSize;
    const CryptoPP::byte* in = Bytes(sealed);

    // Decryption fills a local buffer, so plain stays empty until the tag has been checked.
    std::string result(bodySize, '\0');
    bool verified = false;
    try {
        CryptoPP::GCM<CryptoPP::AES>::Decryption decryption;
        decryption.SetKeyWithIV(key.data(), key.size(), in, kNonceSize);
        verified = decryption.DecryptAndVerify(reinterpret_cast<CryptoPP::byte*>(&result[0]),
                                               in + kNonceSize + bodySize, kTagSize, in, static_cast<int>(kNonceSize),
                                               Bytes(associated), associated.size(), in + kNonceSize, bodySize);
    } catch (const CryptoPP::Exception&) {
        // Input that the cipher refuses outright is as bad as a wrong tag.
        verified = false;
    }
    if (!verified) {
        // Never hand out bytes that failed the tag check.
        Wipe(&result[0], result.size());
        return false;
    }
    plain = std::move(result);
    return true;
}

void Wipe(void* data, std::size_t size)
{
    if (size != 0) {
        CryptoPP::SecureWipeBuffer(static_cast<CryptoPP::byte*>(data), size);
    }
}

}  // namespace Tarnweld::CryptoDetail
