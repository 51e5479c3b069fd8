#include "tarnweld/serializer/JsonText.h"

namespace Tarnweld::Serializer {

std::size_t FindNestingLimitOffset(const char* text, std::size_t length) {
    // Up to the first syntax error the parser tokenizes exactly like this scan
    // (strings start at '"', a backslash escapes the next byte), so the depth
    // seen here is the parser's recursion depth at every offset it reaches.
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t offset = 0; offset < length; ++offset) {
        const char c = text[offset];
        if (inString) {
            if (c == '\\') {
                ++offset;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > kMaxJsonNestingDepth) {
                    return offset;
                }
                break;
            case ']':
            case '}':
                if (depth > 0) {
                    --depth;
                }
                break;
            default:
                break;
        }
    }
    return length;
}

void ParseJsonText(rapidjson::Document& document, const std::string& text) {
    const std::size_t length = FindNestingLimitOffset(text.data(), text.size());
    document.Parse<rapidjson::kParseDefaultFlags>(text.data(), length);
}

}  // namespace Tarnweld::Serializer
