#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnweld/prod/Params.h"

namespace Tarnweld {
namespace Prod {

// On-flash layout of the parameter block. Every integer in it is
// little-endian whatever the host's byte order, so the block is always
// assembled and taken apart byte by byte.
constexpr uint32_t kBlockMagic = 0xD7317250u;
constexpr size_t kBlockHeaderSize = 18;
constexpr size_t kOffsetChecksum = 4;
constexpr size_t kOffsetSize = 6;
constexpr size_t kOffsetSizeComplement = 10;
constexpr size_t kOffsetWriteTime = 14;
constexpr uint8_t kEntryStartTag = 0xA8;
constexpr uint8_t kEntryEndTag = 0xF5;
// Name length byte counts the terminating zero.
constexpr size_t kEntryNameFieldMax = kParamNameMax + 1;

// The entry area is XORed with a fixed key stream so that the parameters are
// not readable at a glance in a flash dump. This is obfuscation only: the key
// ships inside every copy of the tool and protects nothing.
constexpr uint8_t kScrambleKeyByte = 0x3A;
constexpr size_t kScrambleTableSize = 32;
extern const uint8_t kScrambleTable[kScrambleTableSize];

struct SBlockEntry {
    std::string name;
    std::vector<uint8_t> value;
};

uint32_t prod_le32_get(const uint8_t* bytes);
void prod_le32_put(uint8_t* bytes, uint32_t value);
uint16_t prod_le16_get(const uint8_t* bytes);
void prod_le16_put(uint8_t* bytes, uint16_t value);

// XOR with the key stream; the same call scrambles and unscrambles.
void prod_block_scramble(uint8_t* area, size_t length);

// Sum of bytes [6, size) modulo 65536.
uint16_t prod_block_checksum(const uint8_t* block, size_t size);

// Checks the block at the start of a region of `length` bytes. Returns 0 for
// a valid block (an erased region is a valid empty one) and fills `entries`
// and `writeTime` when given; -1 for anything else. Never prints.
int prod_block_parse(const uint8_t* region, size_t length, std::vector<SBlockEntry>* entries, uint32_t* writeTime);

// The tool's block reader. The quiet form only answers whether the region
// holds a valid block. Otherwise the entries of a valid block are set into
// `list` (bad entries are reported and skipped), `writeTime` receives the
// block's time, and an invalid block is reported. Returns 0 or -1.
int prod_block_read(const uint8_t* region, size_t length, bool quiet, ParamList* list, uint32_t* writeTime);

// Erases the region to 0xFF and writes the list as a block stamped with
// `writeTime`. Returns 0 and the block size, or -1 (reported) when the
// entries do not fit.
int prod_block_write(uint8_t* region, size_t length, const ParamList& list, uint32_t writeTime, size_t* blockSize);

}  // namespace Prod
}  // namespace Tarnweld
