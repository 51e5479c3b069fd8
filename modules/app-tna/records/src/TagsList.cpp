/*
 * Writes a ";" after each tag, so that even an empty last tag survives: {"A", ""} gives "A;;",
 * which reads back as both tags.
 */
#include "tarnweld/tna/TagsList.h"

#include "tarnweld/tna/Fields.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

std::string TagsList::Serialize() const
{
    std::string text;
    for (const auto& tag : tags_) {
        text += tag;
        text += ';';
    }
    return text;
}

void TagsList::Deserialize(const std::string& text)
{
    tags_ = SplitFields(text);
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
