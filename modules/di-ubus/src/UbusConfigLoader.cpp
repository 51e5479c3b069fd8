/*
 * Translates the module's JSON configuration into settings for the bus side and into the entries
 * that name uci properties. UbusConfigLoader checks the sections one after another and stores the
 * results in the static setters of UbusLibWrapper, throwing InvalidConfigException on a bad
 * section. Settings stored before such an exception stay in place, so the caller resets the bus
 * side before each load. UciConfigEntry keeps the selection, whitelist, aliases and prefixes with
 * which the module later turns an option into a property name. The redaction helpers are shared
 * with the module's logging.
 */
#include "tarnweld/di-ubus/UbusConfigLoader.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "tarnweld/di-ubus/Commands.h"
#include "tarnweld/di-ubus/UbusLibWrapper.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Ubus {

const char* const kRedacted = "<redacted>";

namespace {

using Level = Log::LogLevel;
const char* const kSource = "UbusConfigLoader";
// Lower bound for the configured period, so that a zero or tiny value cannot make the reconnect
// timer fire almost without pause.
constexpr std::uint64_t kMinimumReconnectPeriodMs = 20;

// The value must be a JSON object, as FindMember() requires it. A missing member and one of
// another type both give an empty string, so callers cannot tell the two apart.
std::string StringMember(const rapidjson::Value& value, const char* name)
{
    const auto member = value.FindMember(name);
    return member != value.MemberEnd() && member->value.IsString()
               ? std::string(member->value.GetString(), member->value.GetStringLength())
               : std::string();
}

// A real JSON true is required: 1 and "true" both count as false.
bool TrueMember(const rapidjson::Value& value, const char* name)
{
    const auto member = value.FindMember(name);
    return member != value.MemberEnd() && member->value.IsBool() && member->value.GetBool();
}

void Redact(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator)
{
    if (value.IsObject()) {
        for (auto& member : value.GetObject()) {
            // A secret name hides its whole value, including numbers and arrays. An object under
            // such a name is searched instead: {"key":"abc","keys":{"id":1}} becomes
            // {"key":"<redacted>","keys":{"id":1}}.
            if (IsSecretOptionName(member.name.GetString()) && !member.value.IsObject()) {
                member.value.SetString(kRedacted, allocator);
            } else {
                Redact(member.value, allocator);
            }
        }
    } else if (value.IsArray()) {
        for (auto& element : value.GetArray()) {
            Redact(element, allocator);
        }
    }
}

}  // namespace

// Looks for the words anywhere in the lower-cased name, so "wpa_psk" and "PrivateKey" match, and
// so does "monkey". The unsigned char parameter matters because std::tolower() is undefined for
// negative values.
bool IsSecretOptionName(const std::string& name)
{
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* word : {"key", "password", "secret", "psk"}) {
        if (lower.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string RedactSecrets(const std::string& json)
{
    rapidjson::Document document;
    document.Parse(json.c_str(), json.size());
    if (document.HasParseError()) {
        return json;
    }
    // The document is changed in place and written out again, so the result is compact JSON whose
    // spacing may differ from the input.
    Redact(document, document.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

UciConfigEntry::UciConfigEntry(const rapidjson::Value& value, bool attribute, std::uint8_t entryId)
    : attribute_(attribute)
{
    // The code below relies on an object with a string "config". Callers test this with
    // IsValidConfigEntry() first, and the exception catches those that did not.
    if (!IsValidConfigEntry(value)) {
        throw Exception("Ubus", "validate uci config entry before constructing object");
    }
    id = entryId;
    config = StringMember(value, "config");
    type = StringMember(value, "type");
    option = StringMember(value, "option");
    const auto section_ = value.FindMember("section");
    if (section_ != value.MemberEnd()) {
        // A number selects the nth section of the type: type "rule" with section 2 gives
        // "@rule[2]". A section name is used when no type is given; next to a type it is ignored,
        // and the entry then covers the sections of that type.
        if (section_->value.IsUint()) {
            section = "@" + type + "[" + std::to_string(section_->value.GetUint()) + "]";
            indexSelected_ = true;
        } else if (section_->value.IsString() && type.empty()) {
            section = section_->value.GetString();
        }
    }
    configPrefix_ = TrueMember(value, "config_prefix");
    typePrefix_ = TrueMember(value, "type_prefix");
    sectionPrefix_ = TrueMember(value, "section_prefix");
    const auto options = value.FindMember("options");
    // Elements that are not strings are skipped. With no names collected, IsWhitelisted() lets
    // each option through.
    if (options != value.MemberEnd() && options->value.IsArray()) {
        for (const auto& element : options->value.GetArray()) {
            if (element.IsString()) {
                whitelist_.insert(element.GetString());
            }
        }
    }
    // Maps a uci option name to the property name to publish. An alias that is an empty string is
    // kept on purpose, because GetPropertyName() reads it as "do not publish".
    const auto aliases = value.FindMember("alias_map");
    if (aliases != value.MemberEnd() && aliases->value.IsObject()) {
        for (const auto& member : aliases->value.GetObject()) {
            if (member.value.IsString()) {
                aliases_[member.name.GetString()] = member.value.GetString();
            }
        }
    }
}

bool UciConfigEntry::IsValidConfigEntry(const rapidjson::Value& value)
{
    return value.IsObject() && value.HasMember("config") && value["config"].IsString();
}

bool UciConfigEntry::IsWhitelisted(const std::string& name) const
{
    return whitelist_.empty() || whitelist_.count(name) != 0;
}

// Joins the enabled prefixes in the order config, type, section, followed by the alias or the
// option name. With config and section prefixes on, "ipaddr" in section "lan" of "network" becomes
// "network.lan.ipaddr". Section and type passed by the caller win over those of the entry, and an
// empty part adds no dot.
std::string UciConfigEntry::GetPropertyName(const std::string& name, const std::string& sectionName,
                                            const std::string& typeName) const
{
    std::string base = name;
    const auto alias = aliases_.find(name);
    if (alias != aliases_.end()) {
        if (alias->second.empty()) {
            return {};
        }
        base = alias->second;
    }
    std::string result;
    if (configPrefix_) {
        result += config + ".";
    }
    if (typePrefix_) {
        const std::string& part = typeName.empty() ? type : typeName;
        if (!part.empty()) {
            result += part + ".";
        }
    }
    if (sectionPrefix_) {
        const std::string& part = sectionName.empty() ? section : sectionName;
        if (!part.empty()) {
            result += part + ".";
        }
    }
    return result + base;
}

UbusConfigLoader::UbusConfigLoader(const Config& config) : Log::LogClientProxy("UbusConfigLoader"), config_(config) {}

// The ubus, uci, listener and subscription sections may be absent, but uci_commands is required.
// It is read last, so its absence is reported after the others were applied.
void UbusConfigLoader::ReadConfig()
{
    if (!config_.IsValid()) {
        throw InvalidConfigException(kSource, "Config is invalid");
    }
    if (config_.HasSection("ubus")) {
        ReadUbusSection(config_.GetEntry("ubus"));
    }
    if (config_.HasSection("uci")) {
        ReadUciSection();
    }
    if (config_.HasSection("listen_event")) {
        ReadListeners(config_.GetEntry("listen_event"));
    }
    if (config_.HasSection("subscribe_notification")) {
        ReadSubscriptions(config_.GetEntry("subscribe_notification"));
    }
    if (!config_.HasSection("uci_commands")) {
        throw InvalidConfigException(kSource, "Missing uci_commands section");
    }
    UbusLibWrapper::SetCommandAccessRules(
        std::make_unique<CommandAccessRules>(AccessRulesLoader(config_.GetEntry("uci_commands"))));
    Log("Loaded config", Level::DEBUG);
}

void UbusConfigLoader::ReadUbusSection(const rapidjson::Value& value)
{
    // A section that is not an object is ignored and the defaults stay, whereas the other sections
    // throw on a wrong format.
    if (!value.IsObject()) {
        return;
    }
    const std::string name = StringMember(value, "object_name");
    // An empty name would replace the default object name, so it is skipped. The socket path is
    // passed on even when it is empty.
    if (!name.empty()) {
        UbusLibWrapper::SetUbusObjectPath(name);
    }
    UbusLibWrapper::SetUbusSocketPath(StringMember(value, "socket"));
    const auto period = value.FindMember("reconnect_period");
    if (period != value.MemberEnd() && period->value.IsNumber()) {
        std::uint64_t ms = 0;
        // Negative numbers leave ms at 0 and are then raised to the minimum: 5 gives 20, -3 gives
        // 20 and 250.7 gives 250. The cap of 1.8e19 lies just below 2^64, because converting a
        // larger double to the integer type is undefined.
        if (period->value.IsUint64()) {
            ms = period->value.GetUint64();
        } else if (period->value.IsDouble() && period->value.GetDouble() > 0) {
            ms = static_cast<std::uint64_t>(std::min(period->value.GetDouble(), 1.8e19));
        }
        UbusLibWrapper::SetUbusReconnectPeriod(std::max(ms, kMinimumReconnectPeriodMs));
    }
}

void UbusConfigLoader::ReadUciSection()
{
    const Config uci = config_.GetSection("uci");
    if (!uci.IsValid()) {
        throw InvalidConfigException(kSource, "Invalid uci config section format");
    }
    const rapidjson::Value& states = uci.GetEntry("states");
    const rapidjson::Value& attributes = uci.GetEntry("attributes");
    if (!states.IsArray() || !attributes.IsArray()) {
        throw InvalidConfigException(kSource, "Invalid uci config section format");
    }
    // States come first and attributes second, with ids running on across both lists. After two
    // states, the first attribute is therefore the third entry.
    for (const auto* list : {&states, &attributes}) {
        for (const auto& element : list->GetArray()) {
            if (!UciConfigEntry::IsValidConfigEntry(element)) {
                throw InvalidConfigException(kSource, "Invalid uci config entry");
            }
            // The id travels as one byte, so 256 entries are the limit. With 256 stored, size()
            // exceeds 255 and the next one is refused before its id could wrap.
            if (entries_.size() > 255) {
                throw InvalidConfigException(kSource, "Too many uci config entries (at most 256)");
            }
            entries_.emplace_back(element, list == &attributes, nextEntryId_++);
        }
    }
    // Entries are handed over after the whole list has been checked, so an invalid one leaves none
    // of them on the bus side.
    for (const auto& entry : entries_) {
        UbusLibWrapper::AddUciEntry(entry);
    }
}

void UbusConfigLoader::ReadListeners(const rapidjson::Value& value)
{
    if (!value.IsArray()) {
        throw InvalidConfigException(kSource, "Invalid listen config section format");
    }
    // Checked in a separate pass, so that a bad element is found before the first listener is
    // added.
    for (const auto& element : value.GetArray()) {
        if (!element.IsString()) {
            throw InvalidConfigException(kSource, "Invalid listen config section entry");
        }
    }
    for (const auto& element : value.GetArray()) {
        UbusLibWrapper::AddListenerInitEntry(element.GetString());
    }
}

void UbusConfigLoader::ReadSubscriptions(const rapidjson::Value& value)
{
    if (!value.IsArray()) {
        throw InvalidConfigException(kSource, "Invalid subscribe config section format");
    }
    for (const auto& element : value.GetArray()) {
        if (!element.IsObject() || !element.HasMember("path") || !element["path"].IsString()) {
            throw InvalidConfigException(kSource, "Invalid subscribe config section entry");
        }
    }
    for (const auto& element : value.GetArray()) {
        const std::string path = element["path"].GetString();
        const auto filter = element.FindMember("filter");
        if (filter != element.MemberEnd() && filter->value.IsString()) {
            const std::string pattern = filter->value.GetString();
            try {
                // Compiled just to make a bad pattern fail while loading. The flags must stay the
                // same as in NotifMatchAnyFilter(), which compiles the pattern again for matching.
                std::regex(pattern, std::regex::ECMAScript | std::regex::icase);
            } catch (const std::regex_error&) {
                throw InvalidConfigException(
                    kSource, "Invalid subscribe config section entry. (" + pattern + ") Regex pattern invalid.");
            }
            UbusLibWrapper::AddSubscriberInitEntry(path, pattern);
        } else {
            // Without a filter, ".*" accepts any method name. An empty filter would not do, since
            // AddSubscription() does not store it and nothing would be forwarded.
            UbusLibWrapper::AddSubscriberInitEntry(path, ".*");
        }
    }
}

}  // namespace Ubus
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
