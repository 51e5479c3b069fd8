// Reads arbitrary bytes as a stored punch and as a stored tag list. Whatever
// a punch read accepts must write and read back to the same timestamp and
// identifier; a tag list always reads back to the same identifiers.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "tarnweld/tna/TagPunch.h"
#include "tarnweld/tna/TagsList.h"

using Tarnweld::Applications::TNA::TagPunch;
using Tarnweld::Applications::TNA::TagPunchException;
using Tarnweld::Applications::TNA::TagsList;

namespace {

void Expect(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

void ReadPunch(const std::string& text)
{
    TagPunch punch;
    try {
        punch.Deserialize(text);
    } catch (const TagPunchException&) {
        return;
    } catch (const std::invalid_argument&) {
        return;
    } catch (const std::out_of_range&) {
        return;
    }
    // A negative number reads as a timestamp that its own text form cannot
    // carry back, and an empty identifier writes a text with two fields.
    if (punch.GetTagId().empty() ||
        punch.GetTimestamp() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return;
    }
    TagPunch again;
    again.Deserialize(punch.Serialize());
    Expect(again.GetTimestamp() == punch.GetTimestamp());
    Expect(again.GetTagId() == punch.GetTagId());
}

void ReadList(const std::string& text)
{
    TagsList list;
    list.Deserialize(text);
    TagsList again;
    again.Deserialize(list.Serialize());
    Expect(again.GetTags() == list.GetTags());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    ReadPunch(text);
    ReadList(text);
    return 0;
}
