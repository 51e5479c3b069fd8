// Fletcher-16 as the beacon frames use it: sums start at 0xFF, they are
// folded every 20 bytes while running, and the final fold combines the two
// halves with OR, not with an addition, so a folded sum of 0x100 or more
// leaves bit 8 set in the result. Frames depend on this bit for bit.

#include "tarnweld/securebeacon/SecureFrames.h"

extern "C" {

SFletcher16Data g_sFletcher16Data = {0, 0x00FF, 0x00FF};

void Fletcher16Checksum_init(void)
{
    g_sFletcher16Data.counter = 0;
    g_sFletcher16Data.sum1 = 0x00FF;
    g_sFletcher16Data.sum2 = 0x00FF;
}

void Fletcher16Checksum_update(const uint8_t* data, uint32_t length)
{
    if (length == 0 || data == nullptr) {
        return;
    }
    // The byte count runs in 8 bits: lengths 1 to 256 are taken whole.
    const uint32_t count = ((length - 1) % 256) + 1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t s = static_cast<uint16_t>(g_sFletcher16Data.sum1 + data[i]);
        const uint16_t t = static_cast<uint16_t>(g_sFletcher16Data.sum2 + s);
        if (g_sFletcher16Data.counter == 20) {
            g_sFletcher16Data.sum1 = static_cast<uint16_t>((s & 0xFF) + (s >> 8));
            g_sFletcher16Data.sum2 = static_cast<uint16_t>((t & 0xFF) + (t >> 8));
            g_sFletcher16Data.counter = 1;
        } else {
            g_sFletcher16Data.sum1 = s;
            g_sFletcher16Data.sum2 = t;
            ++g_sFletcher16Data.counter;
        }
    }
}

uint16_t Fletcher16Checksum_getChecksum(void)
{
    const uint16_t f1 = static_cast<uint16_t>((g_sFletcher16Data.sum1 & 0xFF) + (g_sFletcher16Data.sum1 >> 8));
    const uint16_t f2 = static_cast<uint16_t>((g_sFletcher16Data.sum2 & 0xFF) + (g_sFletcher16Data.sum2 >> 8));
    g_sFletcher16Data.sum1 = f1;
    g_sFletcher16Data.sum2 = f2;
    return static_cast<uint16_t>((f2 << 8) | f1);
}

}  // extern "C"
