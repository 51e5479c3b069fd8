#pragma once

// The secure beacon frame routines: key and secure ID derivation from the
// deployment's master secret, the sending side of the online and offline
// frames, and the receiving side that checks and decrypts them.
//
// Plain functions with C linkage, exported by the di-securebeacon module
// under exactly these names. They never throw.
//
// Not re-entrant: the SHA-256 digest state, the Fletcher-16 checksum state
// and the master secret are single and process-wide, without locking. Calls
// into these routines must never overlap; a caller with more than one thread
// serialises them itself.

#include <stdint.h>

#define TARNWELD_SECURE_FRAMES_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Result codes of the checking and decrypting routines.
enum {
    SECURITY_RESULT_OK = 0,
    SECURITY_RESULT_MISSING_POINTER = 1,  // also: no window of the three hours fitted
    SECURITY_RESULT_EMPTY_FRAME = 2,
    SECURITY_RESULT_BAD_LENGTH = 3,
    SECURITY_RESULT_BAD_FIRST_BYTE = 4,
    SECURITY_RESULT_BAD_KEY_LIST = 7,  // also: three hours, secure ID differs
    SECURITY_RESULT_MISMATCH = 8,      // checksum or tag; no key of a list fitted
};

#define SECURITY_MASTER_SECRET_LENGTH 32
#define SECURITY_KEY_LENGTH 32
#define SECURITY_SECURE_ID_LENGTH 4
#define SECURITY_IV_LENGTH 16
#define SECURITY_HEADER_LENGTH 9
#define SECURITY_TAG_LENGTH 13
#define SECURITY_PIN_LENGTH 16
#define SECURITY_MAX_ONLINE_DATA 10
#define SECURITY_MAX_OFFLINE_PAYLOAD 3
#define SECURITY_MAX_FRAME_LENGTH 29

// The master secret every derivation starts from. It is not part of this
// library: the deployment sets it (32 bytes) before the first derivation.
// Until then it is 32 zero bytes, which no deployment uses; the module never
// derives anything before it has loaded a secret.
TARNWELD_SECURE_FRAMES_API void SecuritySetMasterSecret(const uint8_t* secret);
// Overwrites the stored secret with zeros.
TARNWELD_SECURE_FRAMES_API void SecurityClearMasterSecret(void);

TARNWELD_SECURE_FRAMES_API void SecurityGenerateKey(uint16_t year, uint8_t month, uint8_t day, uint8_t slot,
                                                    uint8_t* key);
TARNWELD_SECURE_FRAMES_API void SecurityGenerateSecureID(uint16_t year, uint8_t month, uint8_t dayIndex,
                                                         const uint8_t* deviceId, uint8_t* secureId);
// Writes exactly 16 ASCII digits, no terminator.
TARNWELD_SECURE_FRAMES_API void SecurityGeneratePin(const uint8_t* input, uint8_t* pin);

// Online frame: 0x00, the IV, then the encrypted data and checksum.
TARNWELD_SECURE_FRAMES_API int SecurityEncryptDataV1(const uint8_t* key, const uint8_t* data, uint32_t dataLength,
                                                     uint8_t* frame, uint8_t* frameLength, const uint8_t* iv,
                                                     uint8_t ivLength);
// Offline frame: header, encrypted secure ID and payload, tag.
TARNWELD_SECURE_FRAMES_API int SecurityEncryptDataV2(const uint8_t* key, const uint8_t* payload, uint32_t payloadLength,
                                                     const uint8_t* secureId, uint8_t* frame, uint8_t* frameLength,
                                                     const uint8_t* header);

TARNWELD_SECURE_FRAMES_API int SecurityValidateDataLength(const uint8_t* frame, uint32_t frameLength, uint8_t* online);
TARNWELD_SECURE_FRAMES_API int SecurityValidateDataChecksum(uint16_t expected, const uint8_t* data,
                                                            uint32_t dataLength);

TARNWELD_SECURE_FRAMES_API int SecurityDecryptDataOnline(const uint8_t* key, const uint8_t* frame, uint32_t frameLength,
                                                         uint8_t* data, uint8_t* dataLength);
TARNWELD_SECURE_FRAMES_API int SecurityDecryptDataOffline(const uint8_t* key, const uint8_t* frame,
                                                          uint32_t frameLength, uint8_t* payload,
                                                          uint8_t* payloadLength, uint8_t* secureId);
TARNWELD_SECURE_FRAMES_API int SecurityDecryptData(const uint8_t* key, const uint8_t* frame, uint32_t frameLength,
                                                   uint8_t* data, uint8_t* dataLength, uint8_t* online,
                                                   uint8_t* secureId);
TARNWELD_SECURE_FRAMES_API int SecurityDecryptDataMultiKey(const uint8_t* keys, uint32_t keysLength,
                                                           const uint8_t* frame, uint32_t frameLength, uint8_t* data,
                                                           uint8_t* dataLength, uint8_t* online, uint8_t* secureId);
TARNWELD_SECURE_FRAMES_API int SecurityDecryptData3Hours(uint16_t year, uint8_t month, uint8_t day, uint8_t hour,
                                                         uint8_t keyPeriodHours, uint8_t secureIdPeriodDays,
                                                         const uint8_t* deviceId, const uint8_t* frame,
                                                         uint8_t frameLength, uint8_t* data, uint8_t* dataLength,
                                                         uint8_t* online, uint8_t* secureId);

// AES-256 in CFB128 mode, in place; the IV is left unchanged.
TARNWELD_SECURE_FRAMES_API int AES256EncryptCFB(const uint8_t* key, const uint8_t* iv, uint8_t* data, uint16_t length);
TARNWELD_SECURE_FRAMES_API int AES256DecryptCFB(const uint8_t* key, const uint8_t* iv, uint8_t* data, uint16_t length);

// One process-wide SHA-256 state; the digest that sha256_final returns lives
// in it until the next sha256_init.
TARNWELD_SECURE_FRAMES_API void sha256_init(void);
TARNWELD_SECURE_FRAMES_API void sha256_update(const uint8_t* data, uint32_t length);
TARNWELD_SECURE_FRAMES_API void sha256_update_byte(uint8_t byte);
TARNWELD_SECURE_FRAMES_API uint8_t* sha256_final(void);

// The process-wide Fletcher-16 state.
typedef struct SFletcher16Data {
    uint32_t counter;
    uint16_t sum1;
    uint16_t sum2;
} SFletcher16Data;

TARNWELD_SECURE_FRAMES_API extern SFletcher16Data g_sFletcher16Data;

TARNWELD_SECURE_FRAMES_API void Fletcher16Checksum_init(void);
// Lengths 1 to 256 are taken whole; a longer length is taken modulo 256
// (a length of 257 processes one byte).
TARNWELD_SECURE_FRAMES_API void Fletcher16Checksum_update(const uint8_t* data, uint32_t length);
TARNWELD_SECURE_FRAMES_API uint16_t Fletcher16Checksum_getChecksum(void);

#ifdef __cplusplus
}
#endif
