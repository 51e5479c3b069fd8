/*
 * Stateless helpers that work byte by byte on their arguments, without locale or shared data, for
 * comparing secrets, reading numbers, splitting URLs and escaping HTML.
 */
#include "Text.h"

#include <algorithm>

namespace Tarnweld {
namespace Core {
namespace Plugins {

bool ConstantTimeEquals(const std::string& given, const std::string& expected)
{
    const std::size_t length = std::max(given.size(), expected.size());
    // Starting from the lengths keeps "a" and "a" plus a NUL byte unequal (1 ^ 2 = 3), although
    // the zero padding below matches that extra byte.
    std::size_t difference = given.size() ^ expected.size();
    for (std::size_t index = 0; index < length; ++index) {
        const unsigned char left = index < given.size() ? static_cast<unsigned char>(given[index]) : 0;
        const unsigned char right = index < expected.size() ? static_cast<unsigned char>(expected[index]) : 0;
        difference |= static_cast<std::size_t>(left ^ right);
    }
    return difference == 0;
}

bool ParseLeadingDecimal(const std::string& text, std::uint64_t& value)
{
    std::size_t index = 0;
    // Signs are not skipped, so "-5" has no leading digit and yields false.
    while (index < text.size() && (text[index] == ' ' || text[index] == '\t' || text[index] == '\n' ||
                                   text[index] == '\r' || text[index] == '\f' || text[index] == '\v')) {
        ++index;
    }
    bool anyDigit = false;
    std::uint64_t number = 0;
    for (; index < text.size() && text[index] >= '0' && text[index] <= '9'; ++index) {
        anyDigit = true;
        // Clamping at every step keeps the product near ten times the limit, so a long run of
        // digits cannot wrap around 64 bits.
        number = std::min<std::uint64_t>(number * 10 + static_cast<std::uint64_t>(text[index] - '0'), kDecimalLimit);
    }
    // Without a digit the caller's value stays untouched.
    if (anyDigit) {
        value = number;
    }
    return anyDigit;
}

std::vector<std::string> SplitUrl(const std::string& url)
{
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = url.find('/', start);
        if (slash == std::string::npos) {
            // Runs even when nothing follows the last slash, so the result is never empty: ""
            // gives one empty segment.
            segments.push_back(url.substr(start));
            return segments;
        }
        segments.push_back(url.substr(start, slash - start));
        start = slash + 1;
    }
}

std::string EscapeHtml(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    // A single pass over the source never escapes its own output: "<" becomes "&lt;", not
    // "&amp;lt;".
    for (const char character : text) {
        switch (character) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += character;
            break;
        }
    }
    return escaped;
}

}  // namespace Plugins
}  // namespace Core
}  // namespace Tarnweld
