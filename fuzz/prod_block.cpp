// Reads arbitrary bytes as a prod parameter block. Inputs whose first byte is
// odd are taken as a raw entry area and wrapped in a correct header first, so
// that the entry parser is reached without having to guess checksums. Every
// block that parses is written back and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tarnweld/prod/Block.h"
#include "tarnweld/prod/Params.h"
#include "tarnweld/prod/Storage.h"

using namespace Tarnweld::Prod;

namespace {

std::vector<uint8_t> WrapEntryArea(const uint8_t* area, size_t length)
{
    std::vector<uint8_t> block(kBlockHeaderSize + length);
    const uint32_t size = static_cast<uint32_t>(block.size());
    prod_le32_put(block.data(), kBlockMagic);
    prod_le32_put(block.data() + kOffsetSize, size);
    prod_le32_put(block.data() + kOffsetSizeComplement, ~size);
    prod_le32_put(block.data() + kOffsetWriteTime, 0x12345678u);
    std::copy(area, area + length, block.begin() + kBlockHeaderSize);
    prod_block_scramble(block.data() + kBlockHeaderSize, length);
    prod_le16_put(block.data() + kOffsetChecksum, prod_block_checksum(block.data(), size));
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> input;
    if (size > 0 && (data[0] & 1))
        input = WrapEntryArea(data + 1, size - 1);
    else
        input.assign(data, data + size);

    std::vector<SBlockEntry> entries;
    uint32_t writeTime = 0;
    const int rc = prod_block_parse(input.data(), input.size(), &entries, &writeTime);
    if (prod_block_read(input.data(), input.size(), true, nullptr, nullptr) != rc)
        std::abort();
    if (rc != 0)
        return 0;

    // What --set would keep: entries with a name and a value (the others are
    // reported and skipped by the tool).
    ParamList list;
    for (const SBlockEntry& entry : entries) {
        if (!entry.name.empty() && !entry.value.empty())
            prod_param_set(list, entry.name, entry.value.data(), entry.value.size());
    }
    std::vector<uint8_t> region(kImageSize);
    size_t written = 0;
    if (prod_block_write(region.data(), region.size(), list, writeTime, &written) != 0)
        return 0;
    std::vector<SBlockEntry> again;
    uint32_t timeAgain = 0;
    if (prod_block_parse(region.data(), region.size(), &again, &timeAgain) != 0 || timeAgain != writeTime)
        std::abort();
    auto it = list.begin();
    for (const SBlockEntry& entry : again) {
        if (it == list.end() || it->name != entry.name || it->data != entry.value)
            std::abort();
        ++it;
    }
    if (it != list.end())
        std::abort();
    return 0;
}
