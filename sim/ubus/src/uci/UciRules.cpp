/*
 * Checks text given as names and section references, turns JSON values into option text, and
 * filters sections by type and option values. The functions keep no state and report a refusal as
 * false or an empty optional, which leaves the choice of error to the caller. The filter builds on
 * the conversion: a wanted JSON value becomes text first and is then compared with what the
 * section's option holds.
 */
#include "UciRules.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "tarnweld/sim/ubus/Json.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {
namespace UciRules {

namespace {

bool IsNameChar(char c, bool dash)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (dash && c == '-');
}

bool AllNameChars(const std::string& text, bool dash)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [dash](char c) { return IsNameChar(c, dash); });
}

// A list option matches on a whole element, a plain one on a whole word of its value. With the
// plain value "lan wan", "wan" matches but "lan wan" does not, since the value is cut at blanks. A
// plain option must hold a value, because front() is read.
bool OptionHas(const SUciOption& option, const std::string& wanted)
{
    if (option.isList) {
        return std::find(option.values.begin(), option.values.end(), wanted) != option.values.end();
    }
    const std::string& text = option.values.front();
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find_first_of(" \t", start);
        const std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!word.empty() && word == wanted) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

bool IsName(const std::string& text)
{
    return AllNameChars(text, false);
}

bool IsTypeName(const std::string& text)
{
    return AllNameChars(text, true);
}

bool IsConfigName(const std::string& text)
{
    return AllNameChars(text, true);
}

bool IsConfigText(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 33 && byte <= 126;
    });
}

bool IsSectionReference(const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    const bool extended = text[0] == '@';
    std::size_t i = extended ? 1 : 0;
    while (i < text.size() && IsNameChar(text[i], extended)) {
        ++i;
    }
    if (!extended) {
        return i == text.size();
    }
    if (i == text.size() || text[i] != '[') {
        return false;
    }
    // strtol takes a sign too, so "@wan[-1]" passes. end > number turns down "@wan[]", and the
    // length test wants the ']' to be the last character.
    const char* number = text.c_str() + i + 1;
    char* end = nullptr;
    std::strtol(number, &end, 10);
    return end > number && *end == ']' && static_cast<std::size_t>(end - text.c_str()) + 1 == text.size();
}

std::optional<std::string> FormatValue(const rapidjson::Value& value)
{
    if (value.IsString()) {
        return Text(value);
    }
    if (value.IsBool()) {
        return std::string(value.GetBool() ? "1" : "0");
    }
    // The narrow test comes first because IsInt64 holds for small integers as well: -1 becomes
    // 4294967295 here, not 18446744073709551615.
    if (value.IsInt()) {
        return std::to_string(static_cast<std::uint32_t>(value.GetInt()));
    }
    if (value.IsInt64()) {
        return std::to_string(static_cast<std::uint64_t>(value.GetInt64()));
    }
    if (value.IsUint64()) {
        // What json-c makes of it: the largest signed 64-bit integer.
        return std::to_string(std::numeric_limits<std::int64_t>::max());
    }
    return std::nullopt;
}

bool MatchSection(const SUciSection& section, const rapidjson::Value* type, const rapidjson::Value* match)
{
    if (type != nullptr && section.type != Text(*type)) {
        return false;
    }
    if (match == nullptr) {
        return true;
    }
    bool matched = false;
    bool empty = true;
    for (const auto& member : match->GetObject()) {
        const auto wanted = FormatValue(member.value);
        if (!wanted) {
            continue;
        }
        // A wanted option that the section lacks does not refuse it by itself. With {"a": "1",
        // "b": "2"}, a section holding only a=1 passes, one with neither fails at the end, and one
        // with a=1 and b=3 fails here.
        if (const SUciOption* option = section.FindOption(Text(member.name))) {
            if (!OptionHas(*option, *wanted)) {
                return false;
            }
            matched = true;
        }
        empty = false;
    }
    return empty || matched;
}

}  // namespace UciRules
}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
