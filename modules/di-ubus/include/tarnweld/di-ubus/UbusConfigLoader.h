#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/Config.h"
#include "tarnweld/core/LogClientProxy.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Ubus {

class InvalidConfigException : public Exception {
public:
    InvalidConfigException(const std::string& source, const std::string& message) : Exception(source, message) {}
};

// What the bus side needs to poll one UCI entry.
struct UciPollerEntry {
    std::uint8_t id = 0;
    std::string config;
    std::string type;
    std::string section;
    std::string option;
};

// One element of "uci" -> "states"/"attributes": which options it reads and
// the names under which they become device properties.
class UciConfigEntry : public UciPollerEntry {
public:
    // Throws Exception("Ubus", ...) for an element without a string "config".
    UciConfigEntry(const rapidjson::Value& value, bool attribute, std::uint8_t id);

    static bool IsValidConfigEntry(const rapidjson::Value& value);
    bool IsWhitelisted(const std::string& option) const;
    std::string GetPropertyName(const std::string& option, const std::string& section, const std::string& type) const;

    bool IsAttribute() const { return attribute_; }
    bool IsIndexSelected() const { return indexSelected_; }

private:
    bool attribute_ = false;
    bool indexSelected_ = false;
    bool configPrefix_ = false;
    bool typePrefix_ = false;
    bool sectionPrefix_ = false;
    std::set<std::string> whitelist_;
    std::map<std::string, std::string> aliases_;
};

// Reads the module's "ubus" object and configures the bus side with it.
class UbusConfigLoader : public Log::LogClientProxy {
public:
    explicit UbusConfigLoader(const Config& config);

    // Throws InvalidConfigException("UbusConfigLoader", ...).
    void ReadConfig();
    std::vector<UciConfigEntry> ExtractUciEntries() { return std::move(entries_); }

private:
    void ReadUbusSection(const rapidjson::Value& value);
    void ReadUciSection();
    void ReadListeners(const rapidjson::Value& value);
    void ReadSubscriptions(const rapidjson::Value& value);

    Config config_;
    std::vector<UciConfigEntry> entries_;
    // Entry ids are counted per loader, so they equal positions in entries_.
    std::uint8_t nextEntryId_ = 0;
};

// True for UCI option names whose values are secrets (never logged or reported).
bool IsSecretOptionName(const std::string& name);
// The JSON text with the values of secret members replaced; the text itself
// when it does not parse.
std::string RedactSecrets(const std::string& json);
extern const char* const kRedacted;

}  // namespace Ubus
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
