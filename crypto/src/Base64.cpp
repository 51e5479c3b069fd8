/*
 * Converts between bytes and Base64 text, passing three bytes or four characters at a time through
 * a 24-bit group. Encoding indexes the alphabet, and decoding uses an inverse table built from
 * that same alphabet at compile time, so the two stay in step. DecodeBase64 gives an empty string
 * for bad input and for empty text alike.
 */
#include <array>
#include <cstdint>

#include "tarnweld/crypto/Crypto.h"

namespace Tarnweld {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kInvalid = -1;

constexpr std::array<int, 256> BuildDecodeTable()
{
    std::array<int, 256> table{};
    // Value-initialised entries are 0, which is the value of 'A', so each entry must be marked
    // invalid before the alphabet is filled in.
    for (auto& value : table) {
        value = kInvalid;
    }
    for (int index = 0; index < 64; ++index) {
        table[static_cast<unsigned char>(kAlphabet[index])] = index;
    }
    return table;
}

constexpr std::array<int, 256> kDecodeTable = BuildDecodeTable();

}  // namespace

std::string Crypto::EncodeBase64(const std::string& bytes)
{
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t index = 0;
    for (; index + 3 <= bytes.size(); index += 3) {
        // "foo" becomes 0x666F6F, whose sextets 25, 38, 61 and 47 give "Zm9v". The casts to
        // unsigned char keep bytes from 0x80 up from being sign-extended into the other bits.
        const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index])) << 16 |
                                    static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index + 1])) << 8 |
                                    static_cast<unsigned char>(bytes[index + 2]);
        text += kAlphabet[group >> 18 & 0x3F];
        text += kAlphabet[group >> 12 & 0x3F];
        text += kAlphabet[group >> 6 & 0x3F];
        text += kAlphabet[group & 0x3F];
    }
    const std::size_t rest = bytes.size() - index;
    if (rest != 0) {
        // Absent bytes count as zero bits: a lone "f" gives 0x660000, sextets 25 and 32, hence
        // "Zg==".
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index])) << 16;
        if (rest == 2) {
            group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index + 1])) << 8;
        }
        text += kAlphabet[group >> 18 & 0x3F];
        text += kAlphabet[group >> 12 & 0x3F];
        text += rest == 2 ? kAlphabet[group >> 6 & 0x3F] : '=';
        text += '=';
    }
    return text;
}

std::string Crypto::DecodeBase64(const std::string& text)
{
    if (text.size() % 4 != 0) {
        return {};
    }
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t index = 0; index < text.size(); index += 4) {
        const bool last = index + 4 == text.size();
        // Padding may only close the final group: "xx==" or "xxx=".
        std::size_t padding = 0;
        if (last && text[index + 3] == '=') {
            // A '=' that is not counted here goes through the table like other characters and is
            // rejected there, as in "Zm=v".
            padding = text[index + 2] == '=' ? 2 : 1;
        }
        std::uint32_t group = 0;
        for (std::size_t offset = 0; offset < 4 - padding; ++offset) {
            const int value = kDecodeTable[static_cast<unsigned char>(text[index + offset])];
            if (value == kInvalid) {
                return {};
            }
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        // Moves a padded group up to its place in 24 bits: "Zm8=" becomes 0x666F00 and passes the
        // check below, while "Zm9=" becomes 0x666F40 and is refused.
        group <<= 6 * padding;
        // Bits below the last full byte must be zero, so that each byte string
        // has exactly one accepted text.
        if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) {
            return {};
        }
        bytes += static_cast<char>(group >> 16 & 0xFF);
        if (padding < 2) {
            bytes += static_cast<char>(group >> 8 & 0xFF);
        }
        if (padding < 1) {
            bytes += static_cast<char>(group & 0xFF);
        }
    }
    return bytes;
}

}  // namespace Tarnweld
