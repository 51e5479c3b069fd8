// The page's summary document without a hub: what it carries, and that tag
// identifiers and secrets never leave in it.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <map>
#include <string>

#include "StatusDocument.h"

namespace {

using Tarnweld::Core::IService;
using Tarnweld::Serializer::Json;
using namespace Tarnweld::Core::Plugins;

Json Parsed(const std::string& text)
{
    Json json;
    json.Deserialize(text);
    return json;
}

// A hub with a reader, a beacon and a module whose status holds a key, and a
// device that is listed but gone by the time it is looked up.
class FakeService : public IService {
public:
    Json GetTopology() override
    {
        return Parsed(R"({"applications":["AppTNA"],"interfaces":{"di-pn532":["pn532-device"],"di-sb":["beacon"]}})");
    }
    Json GetModules() override { return Parsed(R"({"modules":["AppTNA"]})"); }
    Json GetModuleStatus(const std::string& id) override
    {
        return id == "AppTNA" ? Parsed(R"({"state":"running","service":"online","api_key":"K3Y-V4LUE"})") : Json();
    }
    Json GetPlugins() override { return Parsed(R"({"plugins":["Info Server"]})"); }
    Json GetDevices() override { return Parsed(R"({"devices":["pn532-device","beacon","gone"]})"); }
    Json GetDevice(const std::string&) override { return Json(); }
    Json GetDeviceStates(const std::string& id) override
    {
        if (id == "pn532-device") {
            return Parsed(R"({"id":"pn532-device","type":"nfc_reader","updated":100,"states":{)"
                          R"("uid":{"value":"[ 04 a1 b2 c3 ]","unit":"","changed":90},)"
                          R"("reads":{"value":"1:90:04A1B2C3","unit":"","changed":90}}})");
        }
        if (id == "beacon") {
            return Parsed(R"({"id":"beacon","type":"secure_beacon","updated":100,"states":{)"
                          R"("secure_data":{"value":"[ 5e c2 ]","unit":"","changed":95},)"
                          R"("Auth_Token":{"value":"T0KEN","unit":"","changed":95},)"
                          R"("tx_power":{"value":"4","unit":"dBm","changed":80}}})");
        }
        return Json();
    }
    Json GetChannels() override { return Parsed(R"({"channels":[]})"); }
};

TEST(StatusDocument, NamesThatAreConcealed)
{
    const std::map<std::string, bool> cases = {
        {"uid", true},
        {"UID", true},
        {"reads", true},
        {"secure_data", true},
        {"advertising_frame", true},
        {"storage_key", true},
        {"Secret", true},
        {"auth_token", true},
        {"password", true},
        {"wifi_passwd", true},
        {"uuid", false},
        {"tx_power", false},
        {"state", false},
        {"punches_waiting", false},
        {"reader_uid", false},
    };
    for (const auto& [name, concealed] : cases) {
        EXPECT_EQ(IsConcealed(name), concealed) << name;
    }
}

TEST(StatusDocument, CarriesTheGatewayWithoutIdentifiersOrSecrets)
{
    FakeService service;
    const std::string text = StatusDocument(service, 123);
    for (const char* secret : {"04 a1", "04A1B2C3", "5e c2", "T0KEN", "K3Y-V4LUE"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    rapidjson::Document document;
    document.Parse(text.c_str());
    ASSERT_TRUE(document.IsObject()) << text;
    EXPECT_EQ(document["time"].GetUint(), 123u);
    EXPECT_STREQ(document["applications"][0].GetString(), "AppTNA");
    EXPECT_STREQ(document["interfaces"]["di-pn532"][0].GetString(), "pn532-device");
    EXPECT_STREQ(document["plugins"][0].GetString(), "Info Server");

    const auto& module = document["modules"][0];
    EXPECT_STREQ(module["id"].GetString(), "AppTNA");
    EXPECT_STREQ(module["status"]["service"].GetString(), "online");
    EXPECT_STREQ(module["status"]["api_key"].GetString(), kConcealed);

    // The device gone between listing and lookup is left out.
    ASSERT_EQ(document["devices"].Size(), 2u);
    const auto& reader = document["devices"][0];
    EXPECT_STREQ(reader["type"].GetString(), "nfc_reader");
    EXPECT_STREQ(reader["states"]["uid"]["value"].GetString(), kConcealed);
    // A concealed state still shows when it changed.
    EXPECT_EQ(reader["states"]["uid"]["changed"].GetUint(), 90u);
    const auto& beacon = document["devices"][1];
    EXPECT_STREQ(beacon["states"]["tx_power"]["value"].GetString(), "4");
    EXPECT_STREQ(beacon["states"]["tx_power"]["unit"].GetString(), "dBm");
}

}  // namespace
