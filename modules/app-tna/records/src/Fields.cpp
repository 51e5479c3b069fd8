/*
 * Cuts a text into its fields in one forward pass; TagPunch and TagsList read their text forms
 * through it.
 */
#include "tarnweld/tna/Fields.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

std::vector<std::string> SplitFields(const std::string& text)
{
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    // For "A;" start becomes 2, the size of the text, so the loop ends without adding an empty
    // last field.
    while (start < text.size()) {
        const auto end = text.find(';', start);
        if (end == std::string::npos) {
            fields.push_back(text.substr(start));
            break;
        }
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
