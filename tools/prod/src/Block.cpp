/*
 * Turns a parameter list into the checksummed block kept in storage, and back. The writer lays out
 * the header and plain entries, scrambles the entry area and then sums the result. The parser goes
 * the other way: it tests the header and checksum on the stored bytes before it unscrambles a copy
 * and walks the entries. The reader wraps the parser, adding the error report and the transfer
 * into a ParamList.
 */
#include "tarnweld/prod/Block.h"

#include <algorithm>
#include <cstring>

#include "tarnweld/prod/Message.h"

namespace Tarnweld {
namespace Prod {

const uint8_t kScrambleTable[kScrambleTableSize] = {
    0xBE, 0x62, 0x4B, 0x8B, 0x45, 0xB0, 0x78, 0x6F, 0x86, 0x76, 0xF5, 0x38, 0x2E, 0xBC, 0x74, 0xE2,
    0x40, 0x78, 0x58, 0x24, 0xBB, 0x85, 0xD2, 0x21, 0x33, 0x82, 0xD7, 0x81, 0x62, 0xDA, 0x4D, 0x3F,
};

uint32_t prod_le32_get(const uint8_t* bytes)
{
    // The casts come before the shifts because a byte of 0x80 or more, shifted left by 24, would
    // overflow a signed int.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void prod_le32_put(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t prod_le16_get(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

void prod_le16_put(uint8_t* bytes, uint16_t value)
{
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

void prod_block_scramble(uint8_t* area, size_t length)
{
    // The key stream depends on the position, so a call must start at the first byte of the entry
    // area. Byte 0 takes the key byte, bytes 1 to 31 their table entries, and byte 32 wraps round
    // to table entry 0.
    for (size_t i = 0; i < length; ++i)
        area[i] ^= i == 0 ? kScrambleKeyByte : kScrambleTable[i % kScrambleTableSize];
}

uint16_t prod_block_checksum(const uint8_t* block, size_t size)
{
    // The magic and the checksum field lie before the summed range, so storing the result does not
    // change it. Wrap-around of the 32-bit sum is harmless, as only its low 16 bits are kept.
    uint32_t sum = 0;
    for (size_t i = kOffsetSize; i < size; ++i)
        sum += block[i];
    return static_cast<uint16_t>(sum);
}

namespace {

bool IsErased(const uint8_t* region, size_t length)
{
    return std::all_of(region, region + length, [](uint8_t byte) { return byte == 0xFF; });
}

// Walks the unscrambled entry area. Every field is bounds-checked against the
// area before it is touched: the block comes from flash or from a file and
// may hold anything.
int ParseEntries(const uint8_t* area, size_t length, std::vector<SBlockEntry>* entries)
{
    size_t pos = 0;
    while (pos < length) {
        const size_t left = length - pos;
        if (left < 2 || area[pos] != kEntryStartTag)
            return -1;
        const size_t nameField = area[pos + 1];
        // The length byte must cover at least one name character and end on
        // the terminating zero, or the name would run into the value.
        if (nameField < 2 || nameField > kEntryNameFieldMax)
            return -1;
        if (left < 2 + nameField + 2)
            return -1;
        const uint8_t* name = area + pos + 2;
        if (name[nameField - 1] != 0)
            return -1;
        const size_t valueLength = prod_le16_get(name + nameField);
        if (valueLength > kParamValueMax)
            return -1;
        // Tag and name length, name, value length, value, end tag: the name "ab" with a 3-byte
        // value takes 2 + 3 + 2 + 3 + 1 = 11 bytes.
        const size_t entrySize = 2 + nameField + 2 + valueLength + 1;
        if (left < entrySize || area[pos + entrySize - 1] != kEntryEndTag)
            return -1;
        if (entries) {
            // The name string stops at its first zero, so a zero inside the name field shortens
            // the name.
            const uint8_t* value = name + nameField + 2;
            entries->push_back(SBlockEntry{std::string(reinterpret_cast<const char*>(name)),
                                           std::vector<uint8_t>(value, value + valueLength)});
        }
        pos += entrySize;
    }
    return 0;
}

}  // namespace

int prod_block_parse(const uint8_t* region, size_t length, std::vector<SBlockEntry>* entries, uint32_t* writeTime)
{
    if (entries)
        entries->clear();
    // An erased region has no magic, so it must be accepted before the header tests. This holds
    // for lengths below the header size too, including 0.
    if (IsErased(region, length)) {
        if (writeTime)
            *writeTime = 0;
        return 0;
    }
    if (length < kBlockHeaderSize)
        return -1;
    if (prod_le32_get(region) != kBlockMagic)
        return -1;
    const uint32_t size = prod_le32_get(region + kOffsetSize);
    if (prod_le32_get(region + kOffsetSizeComplement) != static_cast<uint32_t>(~size))
        return -1;
    // A size below the header would leave no room even for the header itself.
    if (size < kBlockHeaderSize || size > length)
        return -1;
    // size is known to lie within length by now, so the sum cannot read past the region.
    if (prod_le16_get(region + kOffsetChecksum) != prod_block_checksum(region, size))
        return -1;

    // Unscrambling a copy leaves the caller's region as it was stored.
    std::vector<uint8_t> area(region + kBlockHeaderSize, region + size);
    prod_block_scramble(area.data(), area.size());
    std::vector<SBlockEntry> found;
    if (ParseEntries(area.data(), area.size(), entries ? &found : nullptr) != 0)
        return -1;
    if (entries)
        *entries = std::move(found);
    if (writeTime)
        *writeTime = prod_le32_get(region + kOffsetWriteTime);
    return 0;
}

int prod_block_read(const uint8_t* region, size_t length, bool quiet, ParamList* list, uint32_t* writeTime)
{
    if (quiet)
        return prod_block_parse(region, length, nullptr, nullptr);

    // The whole block is checked before any entry reaches the list, so a block
    // that turns out to be broken half-way leaves the list as it was.
    std::vector<SBlockEntry> entries;
    uint32_t time = 0;
    if (prod_block_parse(region, length, &entries, &time) != 0) {
        prod_message("wrong data block format\n");
        return -1;
    }
    for (const SBlockEntry& entry : entries) {
        if (list)
            prod_param_set(*list, entry.name, entry.value.data(), entry.value.size());
    }
    if (writeTime)
        *writeTime = time;
    return 0;
}

int prod_block_write(uint8_t* region, size_t length, const ParamList& list, uint32_t writeTime, size_t* blockSize)
{
    if (length < kBlockHeaderSize) {
        prod_message("block size is too large\n");
        return -1;
    }
    // Bytes after the block stay 0xFF, as in erased flash. The old contents are gone from here on,
    // even when a later entry does not fit and the call returns -1.
    std::memset(region, 0xFF, length);
    prod_le32_put(region, kBlockMagic);
    prod_le16_put(region + kOffsetChecksum, 0);
    prod_le32_put(region + kOffsetSize, 0);
    prod_le32_put(region + kOffsetSizeComplement, 0);
    prod_le32_put(region + kOffsetWriteTime, writeTime);

    size_t end = kBlockHeaderSize;
    for (const SParam& param : list) {
        const size_t nameField = param.name.size() + 1;
        const size_t valueLength = param.data.size();
        // length - end cannot wrap: end starts at the header size, tested above, and each accepted
        // entry stays within length.
        if (nameField > kEntryNameFieldMax || valueLength > kParamValueMax ||
            nameField + valueLength + 6 > length - end) {
            prod_message("block size is too large\n");
            return -1;
        }
        uint8_t* out = region + end;
        *out++ = kEntryStartTag;
        *out++ = static_cast<uint8_t>(nameField);
        std::memcpy(out, param.name.c_str(), nameField);
        out += nameField;
        prod_le16_put(out, static_cast<uint16_t>(valueLength));
        out += 2;
        std::memcpy(out, param.data.data(), valueLength);
        out += valueLength;
        *out++ = kEntryEndTag;
        end = static_cast<size_t>(out - region);
    }

    // The final size is known only after the last entry. An empty list gives 18, with the
    // complement 0xFFFFFFED.
    const uint32_t size = static_cast<uint32_t>(end);
    prod_le32_put(region + kOffsetSize, size);
    prod_le32_put(region + kOffsetSizeComplement, ~size);
    prod_block_scramble(region + kBlockHeaderSize, end - kBlockHeaderSize);
    // The sum covers the size fields and the scrambled entries, so both must be final before it is
    // taken, or the parser would reject the block.
    prod_le16_put(region + kOffsetChecksum, prod_block_checksum(region, end));
    if (blockSize)
        *blockSize = end;
    return 0;
}

}  // namespace Prod
}  // namespace Tarnweld
