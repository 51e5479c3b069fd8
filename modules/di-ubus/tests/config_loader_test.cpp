// The module's configuration: the errors that stop its start, the UCI
// entries and their property names, and the command access rules.

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tarnweld/core/Config.h"
#include "tarnweld/di-ubus/Commands.h"
#include "tarnweld/di-ubus/UbusConfigLoader.h"
#include "tarnweld/di-ubus/UbusLibWrapper.h"

namespace {

using namespace Tarnweld::DeviceInterfaces::Ubus;

// A Config over the JSON text, read from a temporary file.
Tarnweld::Config ConfigOf(const std::string& json)
{
    // mkstemp writes the unique name over the six X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char path[] = "/tmp/di-ubus-config-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Config opens it.
    std::ofstream(path) << json;
    Tarnweld::Config config(path);
    // Removed before the Config is returned, so this helper relies on the constructor having read
    // the whole file.
    std::remove(path);
    return config;
}

// The loader's outcome: "" or the exception's what().
std::string Load(const std::string& json, std::vector<UciConfigEntry>* entries = nullptr)
{
    // The call is static, so what it resets belongs to the process and not to a loader. Without
    // it, a configuration read by one case could still be there for the next.
    UbusLibWrapper::ResetConfiguration();
    try {
        // Building the Config, building the loader, reading and extracting all happen inside the
        // try block, so an error from any of these steps comes back as text.
        UbusConfigLoader loader(ConfigOf(json));
        loader.ReadConfig();
        // The caller's vector is assigned only when extraction succeeds. After an error it still
        // holds what it held before, so callers check the returned text first.
        if (entries != nullptr) {
            *entries = loader.ExtractUciEntries();
        }
        return {};
    } catch (const std::exception& error) {
        return error.what();
    }
}

// A bare member without the outer braces, to be spliced in before a case's closing brace. With it
// in place, a missing uci_commands section can't be the reason for a refusal.
const std::string kRules = R"("uci_commands": {"default_access": "r"})";

TEST(UbusConfigLoader, RefusesBadConfigurationsWithTheirTexts)
{
    // The two prefixes tell which class refused the input: faults inside "uci_commands" carry the
    // AccessRulesLoader text, while a missing section is reported by UbusConfigLoader.
    const std::string loader = "[ EXCEPTION ] UbusConfigLoader: ";
    const std::string rules = "[ EXCEPTION ] AccessRulesLoader: ";
    // Each pair is a configuration and the complete text expected from Load, where "" means
    // accepted. In the regex case the message puts the pattern in parentheses, so the pattern "("
    // appears as "(()".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})", loader + "Missing uci_commands section"},
        {R"({"uci": {"states": {}, "attributes": []}, )" + kRules + "}", loader + "Invalid uci config section format"},
        {R"({"uci": [], )" + kRules + "}", loader + "Invalid uci config section format"},
        {R"({"uci": {"states": [{"config": "network"}, {"type": "x"}], "attributes": []}, )" + kRules + "}",
         loader + "Invalid uci config entry"},
        {R"({"uci": {"states": [], "attributes": [{"config": 5}]}, )" + kRules + "}",
         loader + "Invalid uci config entry"},
        {R"({"listen_event": "ubus.*", )" + kRules + "}", loader + "Invalid listen config section format"},
        {R"({"listen_event": ["a", 1], )" + kRules + "}", loader + "Invalid listen config section entry"},
        {R"({"subscribe_notification": {}, )" + kRules + "}", loader + "Invalid subscribe config section format"},
        {R"({"subscribe_notification": [{"filter": "x"}], )" + kRules + "}",
         loader + "Invalid subscribe config section entry"},
        {R"({"subscribe_notification": ["gatewayd"], )" + kRules + "}",
         loader + "Invalid subscribe config section entry"},
        {R"({"subscribe_notification": [{"path": "gatewayd", "filter": "("}], )" + kRules + "}",
         loader + "Invalid subscribe config section entry. (() Regex pattern invalid."},
        {R"({"uci_commands": {"default_access": "RW"}})", rules + "Invalid access rule"},
        {R"({"uci_commands": {"rules": {"network": 2}}})", rules + "Invalid access rule format"},
        {R"({"uci_commands": {"rules": {"network": "write"}}})", rules + "Invalid access rule"},
        // Accepted: what is not a string or not an object keeps its default.
        {R"({"ubus": {"object_name": 3, "reconnect_period": "x"}, "uci_commands": {"default_access": 1}})", ""},
        {R"({"ubus": {"object_name": "gw", "reconnect_period": 5}, "listen_event": [],
             "subscribe_notification": [{"path": "gatewayd"}], "uci_commands": {}})",
         ""},
    };
    for (const auto& [json, text] : cases) {
        // All cases share one assertion, so the trace is what names the failing configuration.
        SCOPED_TRACE(json);
        EXPECT_EQ(Load(json), text);
    }
    // A missing "states" or "attributes" is the configuration lookup's own error.
    EXPECT_NE(Load(R"({"uci": {"states": []}, )" + kRules + "}").find("couldn't resolve 'attributes'"),
              std::string::npos);
}

// Two states and one attribute must get the ids 0, 1 and 2, equal to their positions in the list.
// The order matters beyond this test, because a UCI answer names its entry by this number: the
// UciMessages tests reach their only attribute, listed after three states, as entry 3.
TEST(UbusConfigLoader, NumbersEntriesPerLoaderStatesFirst)
{
    const std::string json = R"({"uci": {
        "states": [{"config": "network"}, {"config": "wireless"}],
        "attributes": [{"config": "system"}]}, )" +
                             kRules + "}";
    for (int run = 0; run < 2; ++run) {  // a second loader (a restarted module) counts from 0 again
        std::vector<UciConfigEntry> entries;
        ASSERT_EQ(Load(json, &entries), "");
        // An ASSERT, because the lines below index the vector and must not run on a shorter one.
        ASSERT_EQ(entries.size(), 3u);
        for (std::size_t index = 0; index < entries.size(); ++index) {
            EXPECT_EQ(entries[index].id, index);
        }
        EXPECT_EQ(entries[0].config, "network");
        // Index 1 is the last state and index 2 the first attribute, so these two checks pin the
        // border between the groups.
        EXPECT_FALSE(entries[1].IsAttribute());
        EXPECT_TRUE(entries[2].IsAttribute());
    }
}

// Builds an entry directly from its JSON, without a loader or a Config. The document ends with
// this function, so the returned entry must not point into it. The tests that use this helper
// don't look at what the two fixed arguments set.
UciConfigEntry Entry(const std::string& json)
{
    rapidjson::Document document;
    document.Parse(json.c_str());
    return UciConfigEntry(document, false, 0);
}

TEST(UciConfigEntry, SelectsSectionsAndBuildsPropertyNames)
{
    // One call of GetPropertyName: the entry's JSON, the option, section and type handed in as if
    // from an answer, and the expected name.
    struct SCase {
        std::string entry;
        std::string option, section, type;  // of the answer
        std::string name;
    };
    // The parts of a name come in the order config, type, section, option, joined by dots. When
    // the answer gives no section or type, the entry's own are used, as in "network.lan.proto". An
    // alias replaces the option; an empty alias makes the whole name empty, even with
    // config_prefix set. Prefix flags that are not booleans (1, "yes") count as off, and an alias
    // that is not a string does not disturb the others.
    const std::vector<SCase> cases = {
        {R"({"config": "network"})", "proto", "lan", "interface", "proto"},
        {R"({"config": "network", "config_prefix": true, "type_prefix": true})", "proto", "lan", "interface",
         "network.interface.proto"},
        {R"({"config": "network", "section": "lan", "config_prefix": true, "section_prefix": true})", "proto", "", "",
         "network.lan.proto"},
        {R"({"config": "wireless", "type": "wifi-iface", "section": 1, "section_prefix": true,
             "type_prefix": true})",
         "ssid", "", "", "wifi-iface.@wifi-iface[1].ssid"},
        {R"({"config": "network", "alias_map": {"proto": "protocol", "x": 1}, "section_prefix": 1})", "proto", "lan",
         "", "protocol"},
        {R"({"config": "network", "alias_map": {"proto": ""}, "config_prefix": true})", "proto", "lan", "", ""},
        {R"({"config": "network", "config_prefix": "yes"})", "proto", "", "", "proto"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.entry);
        EXPECT_EQ(Entry(test.entry).GetPropertyName(test.option, test.section, test.type), test.name);
    }

    // With a type, a string section is ignored; an index selects the N-th section of the type.
    EXPECT_EQ(Entry(R"({"config": "wireless", "type": "wifi-iface", "section": "main"})").section, "");
    const UciConfigEntry indexed = Entry(R"({"config": "wireless", "type": "wifi-iface", "section": 1})");
    EXPECT_EQ(indexed.section, "@wifi-iface[1]");
    EXPECT_TRUE(indexed.IsIndexSelected());
    EXPECT_EQ(Entry(R"({"config": "network", "section": "lan"})").section, "lan");

    // The number 4 in the list is skipped and does not make the entry invalid; the strings on both
    // sides of it still count.
    const UciConfigEntry whitelist = Entry(R"({"config": "network", "options": ["proto", 4, "ipaddr"]})");
    EXPECT_TRUE(whitelist.IsWhitelisted("ipaddr"));
    EXPECT_FALSE(whitelist.IsWhitelisted("dns"));
    // An empty list means no restriction, not that nothing is let through.
    EXPECT_TRUE(Entry(R"({"config": "network", "options": []})").IsWhitelisted("dns"));

    rapidjson::Document invalid;
    invalid.Parse(R"({"type": "interface"})");
    // "config" is the one member an entry can't do without; a type alone does not select anything.
    EXPECT_THROW(UciConfigEntry(invalid, false, 0), Tarnweld::Exception);
}

TEST(CommandAccessRules, DecidesByConfigurationOrDefault)
{
    // Parses the rules object alone, without the enclosing "uci_commands". The document is gone
    // when the lambda returns, so the result has to hold its own copy of the rules.
    const auto rules = [](const std::string& json) {
        rapidjson::Document document;
        document.Parse(json.c_str());
        return AccessRulesLoader(document);
    };
    // No configuration is listed here, so both names are decided by the default alone.
    const CommandAccessRules everything = rules(R"({"default_access": "rw"})");
    EXPECT_TRUE(everything.CheckAccess("network", AccessRule::READ_WRITE));
    EXPECT_TRUE(everything.CheckAccess("anything", AccessRule::READ_WRITE));

    // "-" denies even reading, and "read-only" is accepted as a spelling besides "r". No
    // default_access is given, so "firewall", which is not listed, falls back to read-only.
    const CommandAccessRules some = rules(R"({"rules": {"network": "rw", "system": "-", "wireless": "read-only"}})");
    EXPECT_TRUE(some.CheckAccess("network", AccessRule::READ_WRITE));
    EXPECT_FALSE(some.CheckAccess("firewall", AccessRule::READ_WRITE));  // default read-only
    EXPECT_TRUE(some.CheckAccess("firewall", AccessRule::READ_ONLY));
    EXPECT_FALSE(some.CheckAccess("wireless", AccessRule::READ_WRITE));
    EXPECT_FALSE(some.CheckAccess("system", AccessRule::READ_ONLY));
    // Commands that need no access pass whatever the rules say.
    EXPECT_TRUE(some.CheckAccess("system", AccessRule::NONE));
    EXPECT_TRUE(rules(R"({"default_access": "none"})").CheckAccess("status_led", AccessRule::NONE));

    // Equality covers the default and the table of rules together, so this checks everything the
    // loader has read, not just one decision.
    EXPECT_EQ(rules(R"({"default_access": "r", "rules": {"network": "rw"}})"),
              CommandAccessRules(AccessRule::READ_ONLY, {{"network", AccessRule::READ_WRITE}}));
    // A default of the wrong JSON type is ignored and leaves the built-in one. A rule of the wrong
    // type under "rules" is refused instead, as the cases of the loader test show.
    EXPECT_EQ(rules(R"({"default_access": 7})"), CommandAccessRules());
}

// "wpa_psk" and "auth_key" count as secret because of a part of the name, and "Password" matches
// despite its capital. "ps" is too short to match, although "psk" starts with it.
TEST(SecretOptions, AreRecognisedAndRedactedInJson)
{
    for (const char* name : {"key", "wpa_psk", "Password", "client_secret", "auth_key"}) {
        EXPECT_TRUE(IsSecretOptionName(name)) << name;
    }
    for (const char* name : {"ssid", "proto", "ps"}) {
        EXPECT_FALSE(IsSecretOptionName(name)) << name;
    }
    // The search goes down into nested objects. A secret's whole value is replaced whatever its
    // type, so the array under "psk" becomes a plain string, while the other members and their
    // order stay.
    EXPECT_EQ(RedactSecrets(R"({"values":{"wifi":{"ssid":"a","key":"s3cr3t","psk":["x"]}}})"),
              R"({"values":{"wifi":{"ssid":"a","key":"<redacted>","psk":"<redacted>"}}})");
    EXPECT_EQ(RedactSecrets("not json"), "not json");
}

}  // namespace
