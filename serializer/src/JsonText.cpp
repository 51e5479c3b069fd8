#include "tarnweld/serializer/JsonText.h"

#include <cmath>

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace Tarnweld::Serializer {

namespace {

// A number without exponent and with at most this many characters stays below
// the largest double (about 1.8e308), so only longer ones or ones with an
// exponent need the slower check.
constexpr std::size_t kMaxSafePlainNumberLength = 308;

struct TextScan {
    std::size_t parseLength;
    bool hasLargeNumber;
};

TextScan ScanText(const char* text, std::size_t length)
{
    // Up to the first syntax error the parser tokenizes exactly like this scan
    // (strings start at '"', a backslash escapes the next byte), so the depth
    // seen here is the parser's recursion depth at every offset it reaches.
    TextScan scan{length, false};
    std::size_t depth = 0;
    std::size_t numberLength = 0;  // 0: not inside a number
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
        const bool digit = c >= '0' && c <= '9';
        if (numberLength > 0 && (digit || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
            if (c == 'e' || c == 'E' || ++numberLength > kMaxSafePlainNumberLength) {
                scan.hasLargeNumber = true;
            }
            continue;
        }
        numberLength = (digit || c == '-') ? 1 : 0;
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > kMaxJsonNestingDepth) {
                scan.parseLength = offset;
                return scan;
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
    return scan;
}

// Stops the parse at the first number that converts to an infinity.
struct FiniteNumbersOnly : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, FiniteNumbersOnly> {
    bool Double(double value) { return std::isfinite(value); }
};

}  // namespace

std::size_t FindNestingLimitOffset(const char* text, std::size_t length)
{
    return ScanText(text, length).parseLength;
}

void ParseJsonText(rapidjson::Document& document, const std::string& text)
{
    const TextScan scan = ScanText(text.data(), text.size());
    if (scan.hasLargeNumber) {
        // RapidJSON rejects an exponent over 308 as "number too big" but lets
        // 10e308 through as an infinity, which no writer can put back into
        // JSON. Such a number is reported like its over-308 cousins, with the
        // same code at the number's start: the document is given the text up
        // to there followed by a number it rejects for that reason.
        rapidjson::Reader reader;
        FiniteNumbersOnly handler;
        // The same stream types as Document::Parse(text, length), so that
        // offsets agree.
        rapidjson::MemoryStream memory(text.data(), scan.parseLength);
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
        const rapidjson::ParseResult result = reader.Parse(stream, handler);
        if (result.Code() == rapidjson::kParseErrorTermination) {
            const std::string rejected = text.substr(0, result.Offset()) + "1e999";
            document.Parse(rejected.data(), rejected.size());
            return;
        }
    }
    document.Parse(text.data(), scan.parseLength);
}

}  // namespace Tarnweld::Serializer
