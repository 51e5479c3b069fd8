/*
 * Turns one section of the configuration into loader items, joining the section's shared directory
 * with each element's file name. Types are checked before each access because rapidjson asserts on
 * a getter that does not fit the value.
 */
#include "LoadList.h"

namespace Tarnweld::Core::LoadList {

namespace {

std::string TextMember(const rapidjson::Value& object, const char* name)
{
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd() || !member->value.IsString()) {
        return {};
    }
    // The explicit length keeps text with an embedded NUL whole.
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

}  // namespace

bool Read(const Config& config, const std::string& section, const std::string& itemKey, TLoadList& list)
{
    if (!config.HasSection(section)) {
        return false;
    }
    list.clear();
    const rapidjson::Value& value = config.GetEntry(section);
    if (!value.IsObject()) {
        return true;
    }
    const std::string path = TextMember(value, "path");
    const auto items = value.FindMember("list");
    if (items == value.MemberEnd() || !items->value.IsArray()) {
        return true;
    }
    for (const auto& element : items->value.GetArray()) {
        if (!element.IsObject()) {
            continue;
        }
        const auto file = element.FindMember(itemKey.c_str());
        if (file == element.MemberEnd() || !file->value.IsString()) {
            continue;
        }
        // With path "/opt/p", file "a.so" and no "config", the item is ("/opt/p/a.so", "").
        list.emplace_back(path + "/" + std::string(file->value.GetString(), file->value.GetStringLength()),
                          TextMember(element, "config"));
    }
    return true;
}

}  // namespace Tarnweld::Core::LoadList
