// Key and secure ID derivation, frame building and frame checking.

#include <string.h>

#include "tarnweld/securebeacon/SecureFrames.h"

namespace {

// Builds and opens beacon frames, with keys, secure IDs and PINs hashed from one process-wide
// secret that must be set first. A sender derives a key and passes it to one of the two encrypting
// routines. A receiver goes through SecurityDecryptData, which takes the frame kind from the first
// byte; the key list and three-hour routines call it once per candidate key until one fits. Digest
// and checksum states are shared by all of this, so a digest has to be copied out before the next
// one starts.
uint8_t g_masterSecret[SECURITY_MASTER_SECRET_LENGTH];

// Digest of the master secret followed by the given bytes; the pointer is
// the digest state's own and lives until the next sha256_init.
const uint8_t* DigestWithSecret(const uint8_t* suffix, uint32_t length)
{
    sha256_init();
    sha256_update(g_masterSecret, SECURITY_MASTER_SECRET_LENGTH);
    sha256_update(suffix, length);
    return sha256_final();
}

// Starts from fresh sums on each call, so earlier checksums have no influence. Zero bytes give
// 0xFFFF; the single byte 0x01 gives 0x0001, because the upper sum folds to 0x100 and loses its
// ninth bit in the 16-bit result.
uint16_t ChecksumOf(const uint8_t* data, uint32_t length)
{
    Fletcher16Checksum_init();
    Fletcher16Checksum_update(data, length);
    return Fletcher16Checksum_getChecksum();
}

// IV1 (digest bytes 0-15) and IV2 (16-31) of an offline frame's header.
void HeaderIvs(const uint8_t* header, uint8_t* iv1, uint8_t* iv2)
{
    // No secret goes in here: the receiver gets the same two IVs from the nine header bytes it was
    // sent.
    sha256_init();
    sha256_update(header, SECURITY_HEADER_LENGTH);
    const uint8_t* digest = sha256_final();
    memcpy(iv1, digest, SECURITY_IV_LENGTH);
    memcpy(iv2, digest + SECURITY_IV_LENGTH, SECURITY_IV_LENGTH);
}

// The first 13 bytes of the encryption, under IV2, of header, secure ID and
// payload.
void ComputeTag(const uint8_t* key, const uint8_t* iv2, const uint8_t* header, const uint8_t* secureId,
                const uint8_t* payload, uint32_t payloadLength, uint8_t* tag)
{
    // Holds at most 9 + 4 + 3 = 16 bytes. With an empty payload it is filled to 13, just enough
    // for the tag. The caller must have limited payloadLength to 3.
    uint8_t buffer[SECURITY_HEADER_LENGTH + SECURITY_SECURE_ID_LENGTH + SECURITY_MAX_OFFLINE_PAYLOAD];
    memcpy(buffer, header, SECURITY_HEADER_LENGTH);
    memcpy(buffer + SECURITY_HEADER_LENGTH, secureId, SECURITY_SECURE_ID_LENGTH);
    memcpy(buffer + SECURITY_HEADER_LENGTH + SECURITY_SECURE_ID_LENGTH, payload, payloadLength);
    const uint16_t length = static_cast<uint16_t>(SECURITY_HEADER_LENGTH + SECURITY_SECURE_ID_LENGTH + payloadLength);
    AES256EncryptCFB(key, iv2, buffer, length);
    memcpy(tag, buffer, SECURITY_TAG_LENGTH);
}

bool IsLeapYear(uint16_t year)
{
    // 2000 and 2024 are leap years, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// February follows the given year; a month outside 1-12 counts 31 days so
// that no input leaves the table.
uint8_t DaysInMonth(uint16_t year, uint8_t month)
{
    static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) {
        return 31;
    }
    if (month == 2 && IsLeapYear(year)) {
        return 29;
    }
    return kDays[month - 1];
}

// One candidate key period: a calendar date and the slot within that day, counted from 0 at
// midnight.
struct SWindow {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t slot;
};

}  // namespace

extern "C" {

void SecuritySetMasterSecret(const uint8_t* secret)
{
    // A null pointer keeps the secret that was set before.
    if (secret != nullptr) {
        memcpy(g_masterSecret, secret, SECURITY_MASTER_SECRET_LENGTH);
    }
}

void SecurityClearMasterSecret(void)
{
    // Writing through a volatile pointer keeps the compiler from dropping the zeroing as a dead
    // store.
    volatile uint8_t* bytes = g_masterSecret;
    for (int i = 0; i < SECURITY_MASTER_SECRET_LENGTH; ++i) {
        bytes[i] = 0;
    }
}

// The key is the whole digest of the secret, date and slot. The device ID plays no part, so it is
// the same for every device using that secret and period.
void SecurityGenerateKey(uint16_t year, uint8_t month, uint8_t day, uint8_t slot, uint8_t* key)
{
    if (key == nullptr) {
        return;
    }
    // The year goes in high byte first, so 2024 becomes 07 E8. Sender and receiver must agree on
    // this order and on the slot length, or their keys differ.
    const uint8_t date[5] = {static_cast<uint8_t>(year >> 8), static_cast<uint8_t>(year), month, day, slot};
    memcpy(key, DigestWithSecret(date, sizeof date), SECURITY_KEY_LENGTH);
}

void SecurityGenerateSecureID(uint16_t year, uint8_t month, uint8_t dayIndex, const uint8_t* deviceId,
                              uint8_t* secureId)
{
    if (deviceId == nullptr || secureId == nullptr) {
        return;
    }
    const uint8_t date[4] = {static_cast<uint8_t>(year >> 8), static_cast<uint8_t>(year), month, dayIndex};
    const uint8_t* digest = DigestWithSecret(date, sizeof date);
    for (int i = 0; i < SECURITY_SECURE_ID_LENGTH; ++i) {
        // Added byte by byte modulo 256 without a carry: 0xF0 + 0x20 gives 0x10 and leaves the
        // neighbouring byte alone.
        secureId[i] = static_cast<uint8_t>(deviceId[i] + digest[i]);
    }
}

void SecurityGeneratePin(const uint8_t* input, uint8_t* pin)
{
    if (input == nullptr || pin == nullptr) {
        return;
    }
    // Exactly four input bytes are read, so the caller must supply at least that many.
    const uint8_t* digest = DigestWithSecret(input, 4);
    for (int i = 0; i < SECURITY_PIN_LENGTH; ++i) {
        // Each digit comes from its own digest byte: 0xFF is 255 and gives '5'.
        pin[i] = static_cast<uint8_t>('0' + digest[i] % 10);
    }
}

int SecurityEncryptDataV1(const uint8_t* key, const uint8_t* data, uint32_t dataLength, uint8_t* frame,
                          uint8_t* frameLength, const uint8_t* iv, uint8_t ivLength)
{
    // Rejected arguments also return 0, but leave frame and frameLength untouched. The cipher
    // reads 16 bytes from iv, and the receiver expects 16 in the frame, so ivLength has to be 16.
    if (dataLength > SECURITY_MAX_ONLINE_DATA || key == nullptr || frame == nullptr || frameLength == nullptr ||
        iv == nullptr || (dataLength > 0 && data == nullptr)) {
        return 0;
    }
    uint8_t buffer[SECURITY_MAX_ONLINE_DATA + 2];
    if (dataLength > 0) {
        memcpy(buffer, data, dataLength);
    }
    // Taken over the plain data and then encrypted along with it, high byte first; the receiver
    // can check it only after decrypting.
    const uint16_t checksum = ChecksumOf(buffer, dataLength);
    buffer[dataLength] = static_cast<uint8_t>(checksum >> 8);
    buffer[dataLength + 1] = static_cast<uint8_t>(checksum);
    AES256EncryptCFB(key, iv, buffer, static_cast<uint16_t>(dataLength + 2));

    // The zero first byte is what marks the frame as online for the receiver. With a 16-byte IV, 0
    // to 10 data bytes make a frame of 19 to 29 bytes.
    frame[0] = 0x00;
    memcpy(frame + 1, iv, ivLength);
    memcpy(frame + 1 + ivLength, buffer, dataLength + 2);
    *frameLength = static_cast<uint8_t>(dataLength + ivLength + 3);
    return 0;
}

int SecurityEncryptDataV2(const uint8_t* key, const uint8_t* payload, uint32_t payloadLength, const uint8_t* secureId,
                          uint8_t* frame, uint8_t* frameLength, const uint8_t* header)
{
    if (payloadLength > SECURITY_MAX_OFFLINE_PAYLOAD || key == nullptr || secureId == nullptr || frame == nullptr ||
        frameLength == nullptr || header == nullptr || (payloadLength > 0 && payload == nullptr)) {
        return 0;
    }
    uint8_t sentHeader[SECURITY_HEADER_LENGTH];
    memcpy(sentHeader, header, SECURITY_HEADER_LENGTH);
    // The top bit marks an offline frame. It must be set before the IVs are derived, because the
    // receiver hashes the header as sent; hashing the caller's header would give it other IVs.
    sentHeader[0] |= 0x80;

    uint8_t iv1[SECURITY_IV_LENGTH];
    uint8_t iv2[SECURITY_IV_LENGTH];
    HeaderIvs(sentHeader, iv1, iv2);

    uint8_t body[SECURITY_SECURE_ID_LENGTH + SECURITY_MAX_OFFLINE_PAYLOAD];
    memcpy(body, secureId, SECURITY_SECURE_ID_LENGTH);
    if (payloadLength > 0) {
        memcpy(body + SECURITY_SECURE_ID_LENGTH, payload, payloadLength);
    }
    uint8_t tag[SECURITY_TAG_LENGTH];
    // Must come before the next call, which encrypts body in place: the tag is computed from the
    // plain secure ID and payload.
    ComputeTag(key, iv2, sentHeader, secureId, body + SECURITY_SECURE_ID_LENGTH, payloadLength, tag);
    AES256EncryptCFB(key, iv1, body, static_cast<uint16_t>(SECURITY_SECURE_ID_LENGTH + payloadLength));

    memcpy(frame, sentHeader, SECURITY_HEADER_LENGTH);
    memcpy(frame + SECURITY_HEADER_LENGTH, body, SECURITY_SECURE_ID_LENGTH + payloadLength);
    // The tag follows 9 header bytes, 4 secure ID bytes and the payload. With its own 13 bytes the
    // frame is 26 to 29 long.
    memcpy(frame + 13 + payloadLength, tag, SECURITY_TAG_LENGTH);
    *frameLength = static_cast<uint8_t>(payloadLength + 26);
    return 0;
}

int SecurityValidateDataLength(const uint8_t* frame, uint32_t frameLength, uint8_t* online)
{
    // Length is judged before the pointers, so a null frame of length 0 is reported as empty and
    // not as a missing pointer.
    if (frameLength == 0) {
        return SECURITY_RESULT_EMPTY_FRAME;
    }
    if (frameLength >= 30) {
        return SECURITY_RESULT_BAD_LENGTH;
    }
    if (frame == nullptr || online == nullptr) {
        return SECURITY_RESULT_MISSING_POINTER;
    }
    // Zero means online and a set top bit means offline; 0x01 to 0x7F fit neither kind. The flag
    // in online is written only when the frame is accepted.
    if (frame[0] != 0) {
        if ((frame[0] & 0x80) == 0) {
            return SECURITY_RESULT_BAD_FIRST_BYTE;
        }
        // 26 is the length of an offline frame with no payload: 9 + 4 + 13.
        if (frameLength <= 25) {
            return SECURITY_RESULT_BAD_LENGTH;
        }
        *online = 0;
        return SECURITY_RESULT_OK;
    }
    // 19 is the length of an online frame with no data: 1 + 16 + 2.
    if (frameLength <= 18) {
        return SECURITY_RESULT_BAD_LENGTH;
    }
    *online = 1;
    return SECURITY_RESULT_OK;
}

// Returns 0 for a match and 1 otherwise, not one of the result codes; callers translate it. It
// resets the shared checksum state.
int SecurityValidateDataChecksum(uint16_t expected, const uint8_t* data, uint32_t dataLength)
{
    const uint16_t actual = ChecksumOf(data, dataLength);
    const bool highEqual = (actual >> 8) == (expected >> 8);
    const bool lowEqual = (actual & 0xFF) == (expected & 0xFF);
    return highEqual && lowEqual ? 0 : 1;
}

// The length check guards direct callers too: a frame that cannot be an
// online frame is a mismatch, and nothing is read outside it.
int SecurityDecryptDataOnline(const uint8_t* key, const uint8_t* frame, uint32_t frameLength, uint8_t* data,
                              uint8_t* dataLength)
{
    if (key == nullptr || frame == nullptr || data == nullptr || dataLength == nullptr || frameLength < 19 ||
        frameLength > SECURITY_MAX_FRAME_LENGTH) {
        return SECURITY_RESULT_MISMATCH;
    }
    // Skips the first byte and the IV. The length check leaves 2 to 12 bytes here, which fit the
    // buffer; the last two are the checksum, so a 29-byte frame carries 10 data bytes.
    const uint32_t encryptedLength = frameLength - 17;
    uint8_t buffer[SECURITY_MAX_ONLINE_DATA + 2];
    memcpy(buffer, frame + 17, encryptedLength);
    AES256DecryptCFB(key, frame + 1, buffer, static_cast<uint16_t>(encryptedLength));
    const uint32_t length = frameLength - 19;
    const uint16_t stored = static_cast<uint16_t>((buffer[length] << 8) | buffer[length + 1]);
    if (SecurityValidateDataChecksum(stored, buffer, length) != 0) {
        return SECURITY_RESULT_MISMATCH;
    }
    // Reached only after the checksum fits, so a wrong key leaves data and dataLength as they
    // were.
    memcpy(data, buffer, length);
    *dataLength = static_cast<uint8_t>(length);
    return SECURITY_RESULT_OK;
}

int SecurityDecryptDataOffline(const uint8_t* key, const uint8_t* frame, uint32_t frameLength, uint8_t* payload,
                               uint8_t* payloadLength, uint8_t* secureId)
{
    if (key == nullptr || frame == nullptr || payload == nullptr || payloadLength == nullptr || secureId == nullptr ||
        frameLength < 26 || frameLength > SECURITY_MAX_FRAME_LENGTH) {
        return SECURITY_RESULT_MISMATCH;
    }
    uint8_t iv1[SECURITY_IV_LENGTH];
    uint8_t iv2[SECURITY_IV_LENGTH];
    // The header is hashed as received, top bit included, to match what the sender hashed.
    HeaderIvs(frame, iv1, iv2);

    const uint32_t length = frameLength - 26;
    uint8_t body[SECURITY_SECURE_ID_LENGTH + SECURITY_MAX_OFFLINE_PAYLOAD];
    memcpy(body, frame + SECURITY_HEADER_LENGTH, SECURITY_SECURE_ID_LENGTH + length);
    AES256DecryptCFB(key, iv1, body, static_cast<uint16_t>(SECURITY_SECURE_ID_LENGTH + length));

    // Written before the tag is checked; callers ignore them unless the
    // result is 0.
    *payloadLength = static_cast<uint8_t>(length);
    memcpy(secureId, body, SECURITY_SECURE_ID_LENGTH);
    memcpy(payload, body + SECURITY_SECURE_ID_LENGTH, length);

    uint8_t tag[SECURITY_TAG_LENGTH];
    // Recomputed from the decrypted secure ID and payload, then compared with the last 13 bytes of
    // the frame: offset 13 without a payload, 16 with three bytes.
    ComputeTag(key, iv2, frame, body, body + SECURITY_SECURE_ID_LENGTH, length, tag);
    return memcmp(tag, frame + frameLength - SECURITY_TAG_LENGTH, SECURITY_TAG_LENGTH) == 0 ? SECURITY_RESULT_OK
                                                                                            : SECURITY_RESULT_MISMATCH;
}

int SecurityDecryptData(const uint8_t* key, const uint8_t* frame, uint32_t frameLength, uint8_t* data,
                        uint8_t* dataLength, uint8_t* online, uint8_t* secureId)
{
    if (key == nullptr || frame == nullptr || data == nullptr || dataLength == nullptr || online == nullptr ||
        secureId == nullptr) {
        return SECURITY_RESULT_MISSING_POINTER;
    }
    // Also sets online, which chooses the branch below. The caller's data buffer must have room
    // for 10 bytes, as the kind is not known in advance.
    const int valid = SecurityValidateDataLength(frame, frameLength, online);
    if (valid != SECURITY_RESULT_OK) {
        return valid;
    }
    if (*online) {
        return SecurityDecryptDataOnline(key, frame, frameLength, data, dataLength);
    }
    // Only this branch fills secureId; an online frame carries none.
    return SecurityDecryptDataOffline(key, frame, frameLength, data, dataLength, secureId);
}

int SecurityDecryptDataMultiKey(const uint8_t* keys, uint32_t keysLength, const uint8_t* frame, uint32_t frameLength,
                                uint8_t* data, uint8_t* dataLength, uint8_t* online, uint8_t* secureId)
{
    // Keys lie back to back, so 64 bytes are two keys. An empty list passes this check and ends as
    // a mismatch.
    if (keysLength % SECURITY_KEY_LENGTH != 0) {
        return SECURITY_RESULT_BAD_KEY_LIST;
    }
    // The count is 8 bits wide: a list holds at most 255 keys.
    const uint8_t count = static_cast<uint8_t>(keysLength / SECURITY_KEY_LENGTH);
    if (keys == nullptr) {
        return SECURITY_RESULT_MISMATCH;
    }
    // The first key that fits ends the search. Codes of failed tries are dropped, so a frame of
    // bad length also comes back as SECURITY_RESULT_MISMATCH.
    for (uint8_t index = 0; index < count; ++index) {
        if (SecurityDecryptData(keys + SECURITY_KEY_LENGTH * index, frame, frameLength, data, dataLength, online,
                                secureId) == SECURITY_RESULT_OK) {
            return SECURITY_RESULT_OK;
        }
    }
    return SECURITY_RESULT_MISMATCH;
}

int SecurityDecryptData3Hours(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t keyPeriodHours,
                              uint8_t secureIdPeriodDays, const uint8_t* deviceId, const uint8_t* frame,
                              uint8_t frameLength, uint8_t* data, uint8_t* dataLength, uint8_t* online,
                              uint8_t* secureId)
{
    // A period of 0 would divide by zero; it cannot describe any sender.
    if (deviceId == nullptr || keyPeriodHours == 0 || secureIdPeriodDays == 0) {
        return SECURITY_RESULT_MISSING_POINTER;
    }
    SWindow windows[3];
    // Slots count whole key periods from midnight: hour 13 with a period of 6 is slot 2.
    windows[0] = {year, month, day, static_cast<uint8_t>(hour / keyPeriodHours)};

    // The hour ahead covers a sender whose clock runs fast. At hour 17 with a period of 6 it moves
    // from slot 2 to 3; at hour 13 it stays in slot 2 and the same key is simply tried again. Past
    // 23:00 it rolls over to slot 0 of the next day, month or year.
    if (hour + 1 < 24) {
        windows[1] = {year, month, day, static_cast<uint8_t>((hour + 1) / keyPeriodHours)};
    } else if (day + 1 <= DaysInMonth(year, month)) {
        windows[1] = {year, month, static_cast<uint8_t>(day + 1), 0};
    } else if (month < 12) {
        windows[1] = {year, static_cast<uint8_t>(month + 1), 1, 0};
    } else {
        windows[1] = {static_cast<uint16_t>(year + 1), 1, 1, 0};
    }

    if (hour > 0) {
        windows[2] = {year, month, day, static_cast<uint8_t>((hour - 1) / keyPeriodHours)};
    } else {
        // The slot that holds hour 23 of the previous day, for example 3 with a period of 6.
        const uint8_t slot = static_cast<uint8_t>(23 / keyPeriodHours);
        if (day > 1) {
            windows[2] = {year, month, static_cast<uint8_t>(day - 1), slot};
        } else if (month > 1) {
            const uint8_t previous = static_cast<uint8_t>(month - 1);
            // The length of the previous month decides the day: 1 March 2024 steps back to 29
            // February.
            windows[2] = {year, previous, DaysInMonth(year, previous), slot};
        } else {
            windows[2] = {static_cast<uint16_t>(year - 1), 12, 31, slot};
        }
    }

    // The order is current, next, previous hour, and the first key that fits decides the result.
    for (const SWindow& window : windows) {
        uint8_t key[SECURITY_KEY_LENGTH];
        uint8_t expected[SECURITY_SECURE_ID_LENGTH];
        SecurityGenerateKey(window.year, window.month, window.day, window.slot, key);
        // The day index comes from the window's own date, not from the caller's. Day 15 with a
        // period of 7 gives 2; the count starts over with each month.
        SecurityGenerateSecureID(window.year, window.month, static_cast<uint8_t>(window.day / secureIdPeriodDays),
                                 deviceId, expected);
        if (SecurityDecryptData(key, frame, frameLength, data, dataLength, online, secureId) == SECURITY_RESULT_OK) {
            // A fitting key ends the search even if the secure ID differs; the remaining windows
            // are not tried.
            return memcmp(secureId, expected, SECURITY_SECURE_ID_LENGTH) == 0 ? SECURITY_RESULT_OK
                                                                              : SECURITY_RESULT_BAD_KEY_LIST;
        }
    }
    // Reached when all three tries failed for whatever reason, including a null frame or one of
    // bad length.
    return SECURITY_RESULT_MISSING_POINTER;
}

}  // extern "C"
