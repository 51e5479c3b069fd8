/*
 * Keeps one configuration in memory as a vector of sections, each with a vector of options, and
 * carries out the edits on it. Both keep their order, and lookups search from the front. The
 * pointers and indexes handed out refer into these vectors, so adding or deleting an entry can
 * make them invalid. A counter of created sections feeds the names of anonymous ones and is not
 * lowered by a deletion.
 */
#include "tarnweld/sim/ubus/UciPackage.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

namespace {

// libuci's djbhash over the type alone: anonymous sections are named when
// they are created, before they have options.
unsigned TypeHash(const std::string& type)
{
    // Each step is hash * 33 plus the character, wrapping at 32 bits: "a" gives 5381 * 33 + 97 =
    // 177670.
    std::uint32_t hash = 5381;
    for (const char c : type) {
        // libuci adds plain (signed) chars.
        hash = (hash << 5) + hash + static_cast<std::uint32_t>(static_cast<int>(static_cast<signed char>(c)));
    }
    return hash & 0x7FFFFFFFu;
}

// Accepts printable ASCII without the space. The cast keeps bytes above 127 from comparing as
// negative numbers.
bool IsTypeText(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 33 && byte <= 126;
    });
}

// A template so that the const and the plain FindSection() share one search. front() only names
// the return type and is not run, so an empty vector is no problem.
template <typename TSections>
auto FindIn(TSections& sections, const std::string& name) -> decltype(&sections.front())
{
    for (auto& section : sections) {
        if (section.name == name) {
            return &section;
        }
    }
    return nullptr;
}

template <typename TOptions>
auto FindOptionIn(TOptions& options, const std::string& name) -> decltype(&options.front())
{
    for (auto& option : options) {
        if (option.name == name) {
            return &option;
        }
    }
    return nullptr;
}

}  // namespace

SUciOption* SUciSection::FindOption(const std::string& option)
{
    return FindOptionIn(options, option);
}

const SUciOption* SUciSection::FindOption(const std::string& option) const
{
    return FindOptionIn(options, option);
}

std::string AnonymousSectionName(unsigned counter, const std::string& type)
{
    char name[32];
    // For counter 1 and type "a" the hash 177670 leaves 46598, or b606 in hex, which makes
    // "cfg01b606". From 256 on the counter simply takes more digits.
    std::snprintf(name, sizeof name, "cfg%02x%04x", counter, TypeHash(type) % (1u << 16));
    return name;
}

SUciSection* UciPackage::FindSection(const std::string& name)
{
    return FindIn(sections_, name);
}

const SUciSection* UciPackage::FindSection(const std::string& name) const
{
    return FindIn(sections_, name);
}

// Accepts a plain name or "@TYPE[N]", counted from 0 among sections of that type; "@[N]" counts
// all sections. The index is written only when the result is Found.
UciPackage::ELookup UciPackage::Lookup(const std::string& reference, std::size_t& index) const
{
    if (reference.empty() || reference[0] != '@') {
        for (std::size_t i = 0; i < sections_.size(); ++i) {
            if (sections_[i].name == reference) {
                index = i;
                return ELookup::Found;
            }
        }
        return ELookup::Missing;
    }
    const auto open = reference.find('[');
    if (open == std::string::npos) {
        return ELookup::Malformed;
    }
    const auto close = reference.find(']', open);
    if (close == std::string::npos || close + 1 != reference.size()) {
        return ELookup::Malformed;
    }
    const std::string type = reference.substr(1, open - 1);
    const std::string number = reference.substr(open + 1, close - open - 1);
    char* end = nullptr;
    // strtol as libuci uses it: "@t[]" is index 0.
    long wanted = std::strtol(number.c_str(), &end, 10);
    // Anything left after the number makes the reference malformed, as in "@t[1x]".
    if (*end != '\0' || (!type.empty() && !IsTypeText(type))) {
        return ELookup::Malformed;
    }
    const auto ofType = [&](const SUciSection& section) { return type.empty() || section.type == type; };
    // Negative numbers count from the end: with three sections of the type, -1 becomes 2. -4
    // becomes -1, which the loop never reaches, so the result is Missing.
    if (wanted < 0) {
        wanted += std::count_if(sections_.begin(), sections_.end(), ofType);
    }
    long seen = 0;
    for (std::size_t i = 0; i < sections_.size(); ++i) {
        if (!ofType(sections_[i])) {
            continue;
        }
        if (seen == wanted) {
            index = i;
            return ELookup::Found;
        }
        ++seen;
    }
    return ELookup::Missing;
}

std::string UciPackage::AddSection(const std::string& type)
{
    ++created_;
    SUciSection section;
    section.type = type;
    section.name = AnonymousSectionName(created_, type);
    section.anonymous = true;
    sections_.push_back(std::move(section));
    // Read from the stored section, as the local one has been moved from.
    return sections_.back().name;
}

// Returns whether anything changed, which tells Add() whether to record it. A section that changes
// type keeps its options and its place.
bool UciPackage::SetSectionType(const std::string& name, const std::string& type)
{
    if (SUciSection* existing = FindSection(name)) {
        if (existing->type == type) {
            return false;
        }
        // libuci replaces the section with a named one of the new type.
        existing->type = type;
        existing->anonymous = false;
        return true;
    }
    // Named sections count too: after one named section in an empty package, the first anonymous
    // name starts with "cfg02".
    ++created_;
    SUciSection section;
    section.type = type;
    section.name = name;
    sections_.push_back(std::move(section));
    return true;
}

bool UciPackage::DeleteSection(const std::string& name)
{
    const auto found = std::find_if(sections_.begin(), sections_.end(),
                                    [&](const SUciSection& section) { return section.name == name; });
    if (found == sections_.end()) {
        return false;
    }
    // Later sections move down by one, so their indexes change.
    sections_.erase(found);
    return true;
}

// An empty value means deletion, so this never stores one. The result tells the caller which
// change to record, if any.
UciPackage::ESet UciPackage::SetOption(SUciSection& section, const std::string& option, const std::string& value)
{
    SUciOption* existing = section.FindOption(option);
    if (value.empty()) {
        return DeleteOption(section, option) ? ESet::Removed : ESet::Unchanged;
    }
    if (existing == nullptr) {
        section.options.push_back(SUciOption{option, false, {value}});
        return ESet::Set;
    }
    if (!existing->isList && existing->values.front() == value) {
        return ESet::Unchanged;
    }
    // A list becomes a single value in place and keeps its position among the options.
    existing->isList = false;
    existing->values = {value};
    return ESet::Set;
}

// A plain option turns into a list with its old value first: "a" and then "b" gives a, b. Equal
// values are kept, and an empty one is stored, unlike in SetOption().
void UciPackage::AddListValue(SUciSection& section, const std::string& option, const std::string& value)
{
    SUciOption* existing = section.FindOption(option);
    if (existing == nullptr) {
        section.options.push_back(SUciOption{option, true, {value}});
        return;
    }
    existing->isList = true;
    existing->values.push_back(value);
}

// Returns false when there is no such option, which SetOption() reports as unchanged.
bool UciPackage::DeleteOption(SUciSection& section, const std::string& option)
{
    const auto found = std::find_if(section.options.begin(), section.options.end(),
                                    [&](const SUciOption& candidate) { return candidate.name == option; });
    if (found == section.options.end()) {
        return false;
    }
    section.options.erase(found);
    return true;
}

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
