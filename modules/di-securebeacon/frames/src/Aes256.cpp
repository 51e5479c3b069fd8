// AES-256 block encryption and the CFB128 mode built on it. Only the
// forward cipher is needed: CFB decrypts with the encryption of the feedback
// register too. Everything works on bytes, independent of the byte order.

#include <string.h>

#include "tarnweld/securebeacon/SecureFrames.h"

namespace {

// Encrypts and decrypts byte strings in place with a 32-byte key and a 16-byte IV. Both exported
// functions run through TransformCfb, which expands the key once per call and asks EncryptBlock
// for fresh keystream at each 16-byte boundary. The direction flag changes nothing but which byte
// goes into the feedback register. Nothing is kept between calls, so a message split at a 16-byte
// boundary needs the last 16 ciphertext bytes as the IV of its second call.
const uint8_t kSBox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76, 0xca, 0x82, 0xc9,
    0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0, 0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f,
    0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15, 0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07,
    0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75, 0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3,
    0x29, 0xe3, 0x2f, 0x84, 0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58,
    0xcf, 0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8, 0x51, 0xa3,
    0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2, 0xcd, 0x0c, 0x13, 0xec, 0x5f,
    0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73, 0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88,
    0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb, 0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac,
    0x62, 0x91, 0x95, 0xe4, 0x79, 0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a,
    0xae, 0x08, 0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a, 0x70,
    0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e, 0xe1, 0xf8, 0x98, 0x11,
    0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf, 0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42,
    0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// These sizes belong together: a key of 8 words takes 14 rounds, and one round key more than
// rounds makes 16 * 15 = 240 schedule bytes.
constexpr int kRounds = 14;
constexpr int kKeyWords = 8;
constexpr int kScheduleBytes = 16 * (kRounds + 1);

// Doubling in the AES field: a bit shifted out of the top is folded back with 0x1b, so 0x57 gives
// 0xae and 0x80 gives 0x1b.
inline uint8_t TimesTwo(uint8_t value)
{
    return static_cast<uint8_t>((value << 1) ^ ((value & 0x80) ? 0x1b : 0x00));
}

void ExpandKey(const uint8_t* key, uint8_t* schedule)
{
    memcpy(schedule, key, 4 * kKeyWords);
    uint8_t roundConstant = 0x01;
    // Each of the remaining words needs the word before it and the one eight back, so they are
    // built strictly in order.
    for (int word = kKeyWords; word < 4 * (kRounds + 1); ++word) {
        uint8_t temp[4];
        memcpy(temp, schedule + 4 * (word - 1), 4);
        if (word % kKeyWords == 0) {
            const uint8_t first = temp[0];
            temp[0] = static_cast<uint8_t>(kSBox[temp[1]] ^ roundConstant);
            temp[1] = kSBox[temp[2]];
            temp[2] = kSBox[temp[3]];
            temp[3] = kSBox[first];
            // The constant is used at words 8, 16 and so on up to 56, so the values used run from
            // 0x01 to 0x40.
            roundConstant = TimesTwo(roundConstant);
        } else if (word % kKeyWords == 4) {
            for (int i = 0; i < 4; ++i) {
                temp[i] = kSBox[temp[i]];
            }
        }
        for (int i = 0; i < 4; ++i) {
            schedule[4 * word + i] = static_cast<uint8_t>(schedule[4 * (word - kKeyWords) + i] ^ temp[i]);
        }
    }
}

// The state is column-major as in the standard: byte r + 4c is row r, column c.
void EncryptBlock(const uint8_t* schedule, const uint8_t* input, uint8_t* output)
{
    uint8_t state[16];
    for (int i = 0; i < 16; ++i) {
        state[i] = static_cast<uint8_t>(input[i] ^ schedule[i]);
    }
    for (int round = 1; round <= kRounds; ++round) {
        // A second array, since the row shift reads columns that an in-place write would already
        // have changed.
        uint8_t shifted[16];
        for (int column = 0; column < 4; ++column) {
            for (int row = 0; row < 4; ++row) {
                shifted[row + 4 * column] = kSBox[state[row + 4 * ((column + row) % 4)]];
            }
        }
        if (round != kRounds) {
            for (int column = 0; column < 4; ++column) {
                uint8_t* c = shifted + 4 * column;
                const uint8_t all = static_cast<uint8_t>(c[0] ^ c[1] ^ c[2] ^ c[3]);
                const uint8_t first = c[0];
                // Equals 2*c0 ^ 3*c1 ^ c2 ^ c3 in the field. For the column db 13 53 45, all is de
                // and the first byte becomes 05 ^ 8b = 8e. The fourth line needs the saved first
                // byte, as c[0] is new by then.
                c[0] = static_cast<uint8_t>(c[0] ^ all ^ TimesTwo(static_cast<uint8_t>(c[0] ^ c[1])));
                c[1] = static_cast<uint8_t>(c[1] ^ all ^ TimesTwo(static_cast<uint8_t>(c[1] ^ c[2])));
                c[2] = static_cast<uint8_t>(c[2] ^ all ^ TimesTwo(static_cast<uint8_t>(c[2] ^ c[3])));
                c[3] = static_cast<uint8_t>(c[3] ^ all ^ TimesTwo(static_cast<uint8_t>(c[3] ^ first)));
            }
        }
        for (int i = 0; i < 16; ++i) {
            state[i] = static_cast<uint8_t>(shifted[i] ^ schedule[16 * round + i]);
        }
    }
    memcpy(output, state, 16);
}

// CFB128: the keystream block is the encryption of the feedback register,
// which starts as the IV and then holds the last 16 ciphertext bytes.
void TransformCfb(const uint8_t* key, const uint8_t* iv, uint8_t* data, uint16_t length, bool encrypt)
{
    if (key == nullptr || iv == nullptr || data == nullptr) {
        return;
    }
    uint8_t schedule[kScheduleBytes];
    ExpandKey(key, schedule);
    uint8_t feedback[16];
    memcpy(feedback, iv, 16);
    uint8_t keystream[16];
    // A last block shorter than 16 bytes uses just the start of the keystream, so the length stays
    // the same and no padding is added.
    for (uint16_t position = 0; position < length; ++position) {
        const int offset = position % 16;
        if (offset == 0) {
            EncryptBlock(schedule, feedback, keystream);
        }
        // Saved before the write, because decryption must feed back the ciphertext that the write
        // replaces.
        const uint8_t input = data[position];
        const uint8_t output = static_cast<uint8_t>(input ^ keystream[offset]);
        data[position] = output;
        feedback[offset] = encrypt ? output : input;
    }
    memset(schedule, 0, sizeof schedule);
    memset(keystream, 0, sizeof keystream);
}

}  // namespace

extern "C" {

int AES256EncryptCFB(const uint8_t* key, const uint8_t* iv, uint8_t* data, uint16_t length)
{
    TransformCfb(key, iv, data, length, true);
    return 0;
}

// Undoes AES256EncryptCFB for the same key and IV. The result is 0 even when a null pointer left
// the data untouched.
int AES256DecryptCFB(const uint8_t* key, const uint8_t* iv, uint8_t* data, uint16_t length)
{
    TransformCfb(key, iv, data, length, false);
    return 0;
}

}  // extern "C"
