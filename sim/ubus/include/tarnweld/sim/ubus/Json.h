#pragma once

#include <rapidjson/document.h>

#include <optional>
#include <string>

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

// Deeper nesting is refused before RapidJSON sees the text: its parser and
// writer recurse, and a line of a million '[' must not take the daemon down.
constexpr int kMaxJsonDepth = 64;

// Parses one JSON text. On failure returns false and says why in error.
bool ParseJson(const std::string& text, rapidjson::Document& document, std::string& error);

// Compact text, member order kept, integers as integers.
std::string ToJson(const rapidjson::Value& value);

// A JSON string literal, quotes included.
std::string QuoteJson(const std::string& text);

// The text of a string value, embedded NULs included.
inline std::string Text(const rapidjson::Value& value)
{
    return std::string(value.GetString(), value.GetStringLength());
}

// The last member of that name, as blobmsg_parse() picks it, or nullptr.
const rapidjson::Value* FindMember(const rapidjson::Value& object, const char* name);

// A member only when it has the expected type; a member of another type
// counts as absent, the way rpcd's blobmsg policies treat it.
const rapidjson::Value* StringMember(const rapidjson::Value& object, const char* name);
const rapidjson::Value* ObjectMember(const rapidjson::Value& object, const char* name);
const rapidjson::Value* ArrayMember(const rapidjson::Value& object, const char* name);

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
