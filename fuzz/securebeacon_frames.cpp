// Arbitrary frames and key lists for the receiving secure frame routines.
// The first input byte is the frame length; the frame and the key list are
// copied into buffers of exactly their size, so that a read past either one
// is reported.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarnweld/securebeacon/SecureFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const std::size_t frameLength = data[0] < size - 1 ? data[0] : size - 1;
    const std::vector<std::uint8_t> frame(data + 1, data + 1 + frameLength);
    const std::vector<std::uint8_t> keys(data + 1 + frameLength, data + size);
    const auto length = static_cast<std::uint32_t>(frame.size());

    std::uint8_t out[SECURITY_MAX_FRAME_LENGTH];
    std::uint8_t outLength = 0;
    std::uint8_t online = 0;
    std::uint8_t secureId[SECURITY_SECURE_ID_LENGTH];

    SecurityValidateDataLength(frame.data(), length, &online);
    SecurityDecryptDataMultiKey(keys.data(), static_cast<std::uint32_t>(keys.size()), frame.data(), length, out,
                                &outLength, &online, secureId);
    if (keys.size() >= SECURITY_KEY_LENGTH) {
        SecurityDecryptData(keys.data(), frame.data(), length, out, &outLength, &online, secureId);
        SecurityDecryptDataOnline(keys.data(), frame.data(), length, out, &outLength);
        SecurityDecryptDataOffline(keys.data(), frame.data(), length, out, &outLength, secureId);
    }
    if (keys.size() >= 8) {
        // Any date, hour and periods, including the impossible ones.
        const auto year = static_cast<std::uint16_t>((keys[0] << 8) | keys[1]);
        SecurityDecryptData3Hours(year, keys[2], keys[3], keys[4], keys[5], keys[6], keys.data() + 4, frame.data(),
                                  static_cast<std::uint8_t>(frame.size()), out, &outLength, &online, secureId);
    }
    return 0;
}
