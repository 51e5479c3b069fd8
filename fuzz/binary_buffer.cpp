// Reads arbitrary bytes as a BinaryBuffer with every getter and SkipNextItem.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tarnweld/base/BinaryBuffer.h"

namespace {

// Reads what is at the position with every getter (peeking first), nesting
// into nested buffers up to a small depth.
void ReadAll(Tarnweld::BinaryBuffer& buffer, int depth)
{
    while (!buffer.IsEnd()) {
        const std::size_t before = buffer.GetOffset();
        const bool advance = (before % 2) == 0;
        buffer.GetUint8(advance);
        buffer.GetUint16(advance);
        buffer.GetUint32(advance);
        buffer.GetUint64(advance);
        buffer.GetInt8(advance);
        buffer.GetInt16(advance);
        buffer.GetInt32(advance);
        buffer.GetInt64(advance);
        buffer.GetBool(advance);
        buffer.GetFloat(advance);
        buffer.GetDouble(advance);
        std::string text = buffer.GetString(advance);
        (void)text;
        Tarnweld::BinaryBuffer nested = buffer.GetNestedBuffer(advance);
        if (depth < 4 && !nested.IsEmpty()) {
            ReadAll(nested, depth + 1);
        }
        if (buffer.GetOffset() > buffer.GetBufferSize()) {
            __builtin_trap();
        }
        if (buffer.GetOffset() == before && buffer.SkipNextItem(1) != 1) {
            break;  // an item that runs past the end
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    Tarnweld::BinaryBuffer buffer(bytes);
    ReadAll(buffer, 0);

    buffer.ResetGetOffset();
    const int skipped = buffer.SkipNextItem(static_cast<int>(size) + 1);
    if (skipped < 0 || buffer.GetOffset() > buffer.GetBufferSize()) {
        __builtin_trap();
    }

    // Whatever was read must survive being nested and read back.
    Tarnweld::BinaryBuffer outer;
    outer.Append(buffer);
    if (static_cast<std::string>(outer.GetNestedBuffer(true)) != bytes) {
        __builtin_trap();
    }
    return 0;
}
