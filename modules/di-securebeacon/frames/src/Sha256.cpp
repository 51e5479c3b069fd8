// SHA-256 with one process-wide state. Words are assembled from bytes and
// written back byte by byte, so the result does not depend on the host's
// byte order.

#include <string.h>

#include "tarnweld/securebeacon/SecureFrames.h"

namespace {

const uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Between calls blockLength stays between 0 and 63, because a block is compressed as soon as its
// 64th byte arrives. sha256_final relies on that: there is room for the 0x80 marker without a
// check.
struct SSha256State {
    uint32_t hash[8];
    uint8_t block[64];
    uint32_t blockLength;
    uint64_t totalLength;  // bytes
    uint8_t digest[32];
};

// The state is shared by every caller, so one digest has to run from sha256_init to sha256_final
// before the next begins. An init in between throws the unfinished one away, and calls from
// several threads must be serialised by the caller.
SSha256State g_sha256;

// count must lie between 1 and 31. With 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
inline uint32_t RotateRight(uint32_t value, unsigned count)
{
    return (value >> count) | (value << (32 - count));
}

void Compress(SSha256State& state)
{
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        w[i] = (static_cast<uint32_t>(state.block[4 * i]) << 24) |
               (static_cast<uint32_t>(state.block[4 * i + 1]) << 16) |
               (static_cast<uint32_t>(state.block[4 * i + 2]) << 8) | static_cast<uint32_t>(state.block[4 * i + 3]);
    }
    // The 16 message words are stretched to 64, each new one mixed from four earlier ones. The
    // unsigned sums wrap modulo 2^32, as the algorithm requires.
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state.hash[0], b = state.hash[1], c = state.hash[2], d = state.hash[3];
    uint32_t e = state.hash[4], f = state.hash[5], g = state.hash[6], h = state.hash[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t s1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
        const uint32_t choose = (e & f) ^ (~e & g);
        const uint32_t t1 = h + s1 + choose + kRoundConstants[i] + w[i];
        const uint32_t s0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
        const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = s0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the old hash instead of replacing it chains the blocks, so the result depends on
    // their order.
    state.hash[0] += a;
    state.hash[1] += b;
    state.hash[2] += c;
    state.hash[3] += d;
    state.hash[4] += e;
    state.hash[5] += f;
    state.hash[6] += g;
    state.hash[7] += h;
}

}  // namespace

extern "C" {

void sha256_init(void)
{
    static const uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(g_sha256.hash, kInitial, sizeof kInitial);
    memset(g_sha256.block, 0, sizeof g_sha256.block);
    memset(g_sha256.digest, 0, sizeof g_sha256.digest);
    g_sha256.blockLength = 0;
    g_sha256.totalLength = 0;
}

void sha256_update_byte(uint8_t byte)
{
    g_sha256.block[g_sha256.blockLength++] = byte;
    ++g_sha256.totalLength;
    if (g_sha256.blockLength == 64) {
        Compress(g_sha256);
        g_sha256.blockLength = 0;
    }
}

void sha256_update(const uint8_t* data, uint32_t length)
{
    if (data == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < length; ++i) {
        sha256_update_byte(data[i]);
    }
}

// Returns a pointer into the shared state, which the next sha256_init zeroes, so copy the digest
// before starting another. Call sha256_init before hashing again, since hash and totalLength are
// not reset here.
uint8_t* sha256_final(void)
{
    const uint64_t bits = g_sha256.totalLength * 8;
    g_sha256.block[g_sha256.blockLength++] = 0x80;
    // The last 8 bytes of the final block hold the bit count. A 55-byte message reaches 56 with
    // its marker and still fits; a 56-byte one reaches 57, so this block is zero-filled and
    // compressed and the count goes into another.
    if (g_sha256.blockLength > 56) {
        memset(g_sha256.block + g_sha256.blockLength, 0, 64 - g_sha256.blockLength);
        Compress(g_sha256);
        g_sha256.blockLength = 0;
    }
    memset(g_sha256.block + g_sha256.blockLength, 0, 56 - g_sha256.blockLength);
    for (int i = 0; i < 8; ++i) {
        // The count is stored most significant byte first: 3 message bytes give 24 bits, so
        // block[63] becomes 0x18 and the seven bytes before it 0.
        g_sha256.block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    }
    Compress(g_sha256);
    g_sha256.blockLength = 0;
    for (int i = 0; i < 8; ++i) {
        g_sha256.digest[4 * i] = static_cast<uint8_t>(g_sha256.hash[i] >> 24);
        g_sha256.digest[4 * i + 1] = static_cast<uint8_t>(g_sha256.hash[i] >> 16);
        g_sha256.digest[4 * i + 2] = static_cast<uint8_t>(g_sha256.hash[i] >> 8);
        g_sha256.digest[4 * i + 3] = static_cast<uint8_t>(g_sha256.hash[i]);
    }
    return g_sha256.digest;
}

}  // extern "C"
