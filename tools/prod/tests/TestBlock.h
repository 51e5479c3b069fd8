/*
 * Turns a RawBlock into bytes: Build joins the entries and the trailer, scrambles that area, puts
 * an 18-byte header in front and computes the checksum last. The override and break fields falsify
 * a chosen length or header field while the rest is still computed to fit, so a test can aim at a
 * single check. The small readers at the end load fixtures and output files.
 */
#pragma once

// Builds raw parameter blocks for tests, field by field, so that broken
// blocks can be made as easily as good ones. Deliberately written apart from
// the tool's own writer.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tarnweld/prod/Block.h"

namespace ProdTest {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

struct RawEntry {
    uint8_t startTag = 0xA8;
    Bytes nameField;      // written after the length byte, exactly as given
    int nameLength = -1;  // -1: size of nameField
    Bytes value;
    int valueLength = -1;  // -1: size of value
    uint8_t endTag = 0xF5;
};

inline RawEntry Entry(const std::string& name, const Bytes& value)
{
    RawEntry entry;
    entry.nameField = ToBytes(name);
    // The closing zero belongs to the name and counts in its length byte: "ab" gives 3.
    entry.nameField.push_back(0);
    entry.value = value;
    return entry;
}

struct RawBlock {
    std::vector<RawEntry> entries;
    uint32_t writeTime = 0;
    uint32_t magic = 0xD7317250u;
    int64_t sizeOverride = -1;
    bool breakComplement = false;
    bool breakChecksum = false;
    Bytes trailer;  // raw bytes after the last entry, inside the block
};

// Low byte first: 0x1234 with width 2 is stored as 0x34, 0x12. out must already reach to at +
// width.
inline void PutLe(Bytes& out, size_t at, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline Bytes Build(const RawBlock& block)
{
    Bytes area;
    for (const RawEntry& e : block.entries) {
        area.push_back(e.startTag);
        area.push_back(static_cast<uint8_t>(e.nameLength < 0 ? e.nameField.size() : e.nameLength));
        area.insert(area.end(), e.nameField.begin(), e.nameField.end());
        const size_t m = e.valueLength < 0 ? e.value.size() : static_cast<size_t>(e.valueLength);
        area.push_back(static_cast<uint8_t>(m));
        area.push_back(static_cast<uint8_t>(m >> 8));
        area.insert(area.end(), e.value.begin(), e.value.end());
        area.push_back(e.endTag);
    }
    area.insert(area.end(), block.trailer.begin(), block.trailer.end());
    // The first byte has its own key; the others use the table by position, so byte 33 takes entry
    // 1 again.
    for (size_t i = 0; i < area.size(); ++i)
        area[i] ^= i == 0 ? Tarnweld::Prod::kScrambleKeyByte : Tarnweld::Prod::kScrambleTable[i % 32];

    Bytes out(18 + area.size(), 0);
    std::copy(area.begin(), area.end(), out.begin() + 18);
    const uint32_t size =
        block.sizeOverride >= 0 ? static_cast<uint32_t>(block.sizeOverride) : static_cast<uint32_t>(out.size());
    PutLe(out, 0, block.magic, 4);
    PutLe(out, 6, size, 4);
    // Adding 1 misses the complement by one: for size 18, 0xFFFFFFEE in place of 0xFFFFFFED.
    PutLe(out, 10, block.breakComplement ? ~size + 1 : ~size, 4);
    PutLe(out, 14, block.writeTime, 4);
    uint32_t sum = 0;
    // Covers the bytes after the checksum field, so the fields there must be set by now. The
    // second bound keeps a sizeOverride beyond the data from reading past the end.
    for (size_t i = 6; i < size && i < out.size(); ++i)
        sum += out[i];
    PutLe(out, 4, (sum + (block.breakChecksum ? 1 : 0)) & 0xFFFF, 2);
    return out;
}

inline Bytes ReadHexFixture(const std::string& path)
{
    std::ifstream in(path);
    Bytes out;
    unsigned value = 0;
    while (in >> std::hex >> value)
        out.push_back(static_cast<uint8_t>(value));
    return out;
}

inline std::string ReadTextFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace ProdTest
