/*
 * Parses, writes and searches JSON on top of RapidJSON. Text is first scanned for nesting depth
 * and only then parsed, and a failure comes back as a short message instead of an exception. The
 * typed lookups all go through TypedMember to FindMember, so a missing member, a member of another
 * type and a value that is no object give the same null. The pointers they return refer into the
 * value passed in and are usable only as long as it is.
 */
#include "tarnweld/sim/ubus/Json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

namespace {

// Counts open brackets outside strings without checking that they pair up, which is left to the
// parser. For [{"a":"]"}] the result is 2, as the bracket in the string does not count.
int NestingDepth(const std::string& text)
{
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            ++depth;
            if (depth > deepest) {
                deepest = depth;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closing bracket must not take the depth below zero, or later opening
            // brackets would be counted too low.
            --depth;
        }
    }
    return deepest;
}

const rapidjson::Value* TypedMember(const rapidjson::Value& object, const char* name, rapidjson::Type type)
{
    const rapidjson::Value* member = FindMember(object, name);
    if (member == nullptr) {
        return nullptr;
    }
    // true and false are two types in RapidJSON, one in JSON; never asked for here.
    return member->GetType() == type ? member : nullptr;
}

}  // namespace

bool ParseJson(const std::string& text, rapidjson::Document& document, std::string& error)
{
    // This has to come before Parse, whose default parser recurses for each level and could run
    // out of stack. A depth of exactly kMaxJsonDepth is still accepted.
    if (NestingDepth(text) > kMaxJsonDepth) {
        error = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return false;
    }
    document.Parse(text.data(), text.size());
    if (document.HasParseError()) {
        std::string reason = rapidjson::GetParseError_En(document.GetParseError());
        // The full stop is dropped so that the position can follow in the same sentence.
        if (!reason.empty() && reason.back() == '.') {
            reason.pop_back();
        }
        error = reason + " at byte " + std::to_string(document.GetErrorOffset());
        return false;
    }
    return true;
}

std::string ToJson(const rapidjson::Value& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string QuoteJson(const std::string& text)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // The length is passed, so a NUL inside the text is escaped and does not end it.
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

const rapidjson::Value* FindMember(const rapidjson::Value& object, const char* name)
{
    if (!object.IsObject()) {
        return nullptr;
    }
    // The search runs to the end, so the last of several equal names wins: {"a":1,"a":2} gives 2.
    const rapidjson::Value* found = nullptr;
    for (const auto& member : object.GetObject()) {
        if (member.name == name) {
            found = &member.value;
        }
    }
    return found;
}

const rapidjson::Value* StringMember(const rapidjson::Value& object, const char* name)
{
    return TypedMember(object, name, rapidjson::kStringType);
}

const rapidjson::Value* ObjectMember(const rapidjson::Value& object, const char* name)
{
    return TypedMember(object, name, rapidjson::kObjectType);
}

const rapidjson::Value* ArrayMember(const rapidjson::Value& object, const char* name)
{
    return TypedMember(object, name, rapidjson::kArrayType);
}

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
