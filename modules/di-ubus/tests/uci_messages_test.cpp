// UCI answers from the bus loop turned into device properties by the module.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tarnweld/core/Config.h"
#include "tarnweld/di-ubus/Ubus.h"
#include "tarnweld/di-ubus/UbusLibWrapper.h"

namespace {

using namespace Tarnweld::DeviceInterfaces::Ubus;

// The file exists only inside this function: it is written and closed within one statement, read
// by the Config constructor, then removed. mkstemp fills in the X characters in place.
Tarnweld::Config ConfigOf(const std::string& json)
{
    char path[] = "/tmp/di-ubus-messages-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    std::ofstream(path) << json;
    Tarnweld::Config config(path);
    std::remove(path);
    return config;
}

// Plays the bus loop's part by handing messages straight to ProcessUbusMessage and recording what
// the module reports. The framework builds a new fixture for each test, so no test sees another's
// entries or updates.
class UciMessages : public ::testing::Test {
protected:
    UciMessages()
    {
        // Entries are numbered in this order, states first: firewall 0, network 1, system 2,
        // wireless 3. The tests address them by these numbers, so inserting or moving an entry
        // means renumbering the calls of Answer.
        ubus_.ReadConfig(ConfigOf(R"({
          "uci": {
            "states": [
              {"config": "firewall", "type": "rule", "section_prefix": true, "options": ["name", "dest_port", "proto"]},
              {"config": "network", "section": "lan", "config_prefix": true},
              {"config": "system", "section": "ntp", "option": "server"}
            ],
            "attributes": [
              {"config": "wireless", "type_prefix": true, "alias_map": {"mode": ""}}
            ]
          },
          "uci_commands": {}})"));
        // The handler captures this, which is valid because ubus_ and the fixture end together.
        ubus_.RegisterUciPropertyUpdateHandler(
            [this](const std::string& name, const std::string& value, PropertyGroup group) {
                // Group, name and value go into one string, so a single comparison of vectors also
                // checks the order and the number of updates.
                updates_.push_back((group == ATTRIBUTE ? "A " : "S ") + name + "=" + value);
            });
    }
    // The reset is static, as the configuration outlives ubus_; the next fixture then reads its
    // own from a clean start.
    ~UciMessages() override { UbusLibWrapper::ResetConfiguration(); }

    // Returns only the updates caused by this answer. The parts are the code, the source, the
    // entry number as one raw byte (2 is the byte 2, not the character '2') and the JSON text.
    std::vector<std::string> Answer(std::uint8_t entry, const std::string& json)
    {
        updates_.clear();
        ubus_.ProcessUbusMessage(DATA, {HostUint32(DATA), HostUint32(SOURCE_UCI), std::string(1, char(entry)), json});
        return updates_;
    }

    Ubus ubus_;
    std::vector<std::string> updates_;
};

// In the first answer "target" is not whitelisted, and the numeric dest_port of wan_in is dropped
// while the string "22" passes. Lists arrive as compact JSON text. Members starting with a dot
// describe the section and are not reported, nor is the empty string in the second answer. In the
// last one, "mode" has an empty alias and so yields no update.
TEST_F(UciMessages, BecomeNamedPropertiesOfTheirGroup)
{
    using TUpdates = std::vector<std::string>;
    // Sections of a type, anonymous ones named by index; only whitelisted options.
    EXPECT_EQ(Answer(0, R"({"values":{
        "cfg1":{".anonymous":true,".type":"rule",".name":"cfg1",".index":2,"name":"ssh","dest_port":"22",
                "proto":["tcp","udp"],"target":"ACCEPT"},
        "wan_in":{".anonymous":false,".type":"rule",".name":"wan_in",".index":3,"name":"in","dest_port":22}}})"),
              (TUpdates{"S @rule[2].name=ssh", "S @rule[2].dest_port=22", R"(S @rule[2].proto=["tcp","udp"])",
                        "S wan_in.name=in"}));
    // One named section; a secret is never passed on; values of other JSON types are skipped.
    EXPECT_EQ(Answer(1, R"({"values":{".anonymous":false,".type":"interface",".name":"lan","proto":"static",
                                     "wpa_key":"s3cret","mtu":1500,"auto":true,"nested":{"a":"b"},"empty":""}})"),
              (TUpdates{"S network.proto=static", "S network.wpa_key=<redacted>"}));
    // One option.
    EXPECT_EQ(Answer(2, R"({"value":["0.pool.ntp.org","1.pool.ntp.org"]})"),
              (TUpdates{R"(S server=["0.pool.ntp.org","1.pool.ntp.org"])"}));
    EXPECT_EQ(Answer(2, R"({"value":"0.pool.ntp.org"})"), (TUpdates{"S server=0.pool.ntp.org"}));
    // A whole configuration: every section in document order, as attributes.
    EXPECT_EQ(Answer(3, R"({"values":{"radio0":{".type":"wifi-device",".anonymous":false,".name":"radio0",
                                                "channel":"11"},
                                     "w":{".type":"wifi-iface",".anonymous":true,".name":"w","mode":"ap"}}})"),
              (TUpdates{"A wifi-device.channel=11"}));
}

TEST_F(UciMessages, ThatDoNotFitChangeNothing)
{
    // The parts are written out in full, because some cases leave parts out or cut them short.
    // Entry 4 is one past the last configured number. Entry 2 selects one option and needs
    // "value"; entry 1 selects a section and needs "values".
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"unknown entry", {HostUint32(DATA), HostUint32(SOURCE_UCI), std::string(1, char(4)), R"({"value":"x"})"}},
        {"not JSON", {HostUint32(DATA), HostUint32(SOURCE_UCI), std::string(1, char(2)), R"({"value":)"}},
        {"option entry without value",
         {HostUint32(DATA), HostUint32(SOURCE_UCI), std::string(1, char(2)), R"({"values":{}})"}},
        {"section entry without values",
         {HostUint32(DATA), HostUint32(SOURCE_UCI), std::string(1, char(1)), R"({"value":"x"})"}},
        {"other source", {HostUint32(DATA), HostUint32(7), std::string(1, char(2)), R"({"value":"x"})"}},
        {"short source", {HostUint32(DATA), "ab", std::string(1, char(2)), R"({"value":"x"})"}},
        {"missing parts", {HostUint32(DATA), HostUint32(SOURCE_UCI)}},
        {"a section that is not an object",
         {HostUint32(DATA), HostUint32(SOURCE_UCI), std::string(1, char(1)), R"({"values":"lan"})"}},
    };
    for (const auto& [what, parts] : cases) {
        SCOPED_TRACE(what);
        updates_.clear();
        // An exception escaping from here would fail the test too, so bad input has to be dropped
        // quietly.
        ubus_.ProcessUbusMessage(DATA, parts);
        EXPECT_TRUE(updates_.empty());
    }
    // Other codes are only logged.
    for (std::uint32_t code : {0u, 1u, 2u, 5u, 6u, 7u, 99u}) {
        ubus_.ProcessUbusMessage(static_cast<eMessageCode>(code), {HostUint32(code), "x"});
    }
    ubus_.ProcessUbusMessage(LOG, {HostUint32(LOG), HostUint32(9), "text"});
    // One check covers the whole loop and the LOG message, since updates_ was empty when they
    // began.
    EXPECT_TRUE(updates_.empty());
}

}  // namespace
