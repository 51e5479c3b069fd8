#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/core/DeviceSenML.h"
#include "tarnweld/serializer/Json.h"
#include "tarnweld/serializer/SenML.h"

using Tarnweld::Device;
using Tarnweld::EncodeBase64Url;
using Tarnweld::Exception;
using Tarnweld::Serializer::Json;
using Tarnweld::Serializer::SenML;

namespace {

// Golden texts; "%UPDATED%" stands for the device's time of update, which
// setting a state moves to now.
std::string ReadFixture(const std::string& name, const Device& device)
{
    const std::string path = std::string(TARNWELD_SOURCE_DIR) + "/core/senml/tests/fixtures/" + name;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("missing fixture " + path);
    }
    std::ostringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    const std::string placeholder = "%UPDATED%";
    const auto at = text.find(placeholder);
    if (at != std::string::npos) {
        text.replace(at, placeholder.size(), std::to_string(device.GetTimeOfUpdate()));
    }
    return text;
}

// The JSON form is the one way to give a device a chosen time of update.
Device DeviceUpdatedAt(const std::string& id, unsigned updated)
{
    Json json;
    json.Deserialize("{\"id\":\"" + id + "\",\"updated\":" + std::to_string(updated) + "}");
    Device device;
    json >> device;
    return device;
}

std::string ConversionError(SenML& senml, const Device& device)
{
    try {
        senml << device;
    } catch (const Exception& e) {
        return e.what();
    }
    return "no exception";
}

}  // namespace

TEST(DeviceSenML, DeviceWithoutStatesIsTheBaseRecordAlone)
{
    const Device device = DeviceUpdatedAt("r1", 100);
    SenML senml("urn:dev:%DEVICE_ID%");
    senml << device;
    EXPECT_EQ(ReadFixture("device-no-states.json", device), senml.Serialize());
    EXPECT_EQ("urn:dev:r1", senml.GetBaseName());
}

// The first state in map order shares the base record; attributes,
// commands and data stay out.
TEST(DeviceSenML, EachStateIsOneRecordTheFirstInTheBaseRecord)
{
    Device device("r1");
    device.SetState("temperature", 21.5, "C");
    device.SetState("open", true);
    device.SetAttribute("type", std::string("sensor"));
    device.SetCommand("reset", 1);
    device.SetData("raw", std::vector<std::uint8_t>{1, 2});

    SenML senml("urn:dev:%DEVICE_ID%");
    senml << device;
    const std::string fixture = device.States().begin()->first == "temperature" ? "device-temperature-open.json"
                                                                                : "device-open-temperature.json";
    EXPECT_EQ(ReadFixture(fixture, device), senml.Serialize());
}

TEST(DeviceSenML, StateValueByPropertyType)
{
    struct Case {
        void (*set)(Device&);
        const char* record;
    };
    const Case cases[] = {
        {[](Device& d) { d.SetState("s", std::string("on")); }, R"("vs":"on")"},
        {[](Device& d) { d.SetState("s", std::string("a\"\\"), "mode"); }, R"("vs":"a\"\\","u":"mode")"},
        {[](Device& d) {
             d.SetState("s", std::vector<std::uint8_t>{0xfb, 0xff});
         },
         R"("vd":"-_8")"},
        {[](Device& d) { d.SetState("s", std::vector<std::uint8_t>{}); }, R"("vd":"")"},
        {[](Device& d) { d.SetState("s", std::numeric_limits<int>::min()); }, R"("v":-2147483648)"},
        {[](Device& d) { d.SetState("s", std::numeric_limits<unsigned int>::max(), "count"); },
         R"("v":4294967295,"u":"count")"},
        {[](Device& d) { d.SetState("s", std::numeric_limits<long long>::min()); }, R"("v":-9223372036854775808)"},
        {[](Device& d) { d.SetState("s", std::numeric_limits<unsigned long long>::max()); },
         R"("v":18446744073709551615)"},
        {[](Device& d) { d.SetState("s", -0.25, "Cel"); }, R"("v":-0.25,"u":"Cel")"},
        {[](Device& d) { d.SetState("s", false); }, R"("vb":false)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        Device device("d");
        c.set(device);
        SenML senml("urn:dev:d");
        senml << device;
        EXPECT_EQ("[{\"bn\":\"urn:dev:d\",\"bt\":" + std::to_string(device.GetTimeOfUpdate()) + ",\"n\":\"s\"," +
                      c.record + "}]",
                  senml.Serialize());
    }
}

// RFC 4648 test vectors and the byte values that differ from plain Base64;
// no padding, and no line break even past Base64's usual 72-character lines.
TEST(DeviceSenML, Base64Url)
{
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string encoded;
    };
    const Case cases[] = {
        {{}, ""},
        {{'f'}, "Zg"},
        {{'f', 'o'}, "Zm8"},
        {{'f', 'o', 'o'}, "Zm9v"},
        {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
        {{0x00}, "AA"},
        {{0xfb, 0xff}, "-_8"},
        {{0xfb, 0xff, 0xbf}, "-_-_"},
        {std::vector<std::uint8_t>(60, 0xff), std::string(80, '_')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(c.encoded, EncodeBase64Url(c.bytes));
    }
}

// The placeholder is replaced for good: a second device keeps the first
// one's base name. A device id that itself holds the placeholder text is
// taken as it is.
TEST(DeviceSenML, PlaceholderIsReplacedOnce)
{
    SenML senml("urn:%DEVICE_ID%/%DEVICE_ID%");
    senml << DeviceUpdatedAt("r1", 1) << DeviceUpdatedAt("r2", 2);
    EXPECT_EQ(R"([{"bn":"urn:r1/r1","bt":1},{"bn":"urn:r1/r1","bt":2}])", senml.Serialize());

    SenML odd("%DEVICE_ID%");
    odd << DeviceUpdatedAt("%DEVICE_ID%x", 3);
    EXPECT_EQ("%DEVICE_ID%x", odd.GetBaseName());
}

TEST(DeviceSenML, NoBaseNameIsRefused)
{
    SenML senml;
    EXPECT_EQ("[ EXCEPTION ] SenML: Device conversion to SenML error:\tSenML object not valid!",
              ConversionError(senml, DeviceUpdatedAt("r1", 1)));
    EXPECT_TRUE(senml.IsEmpty());
}

// A state that has no JSON number or that cannot be read by its type stops
// the conversion; records of earlier devices stay.
TEST(DeviceSenML, BadStateThrowsAndKeepsEarlierRecords)
{
    struct Case {
        void (*set)(Device&);
        const char* error;
    };
    const Case cases[] = {
        {[](Device& d) { d.SetState("level", std::numeric_limits<double>::quiet_NaN()); },
         "[ EXCEPTION ] SenML: State 'level'' is holding a 'NaN' value."},
        {[](Device& d) { d.SetState("level", std::numeric_limits<double>::infinity()); },
         "[ EXCEPTION ] SenML: State 'level'' is holding an 'Inf' value."},
        {[](Device& d) { d.SetState("level", -std::numeric_limits<double>::infinity()); },
         "[ EXCEPTION ] SenML: State 'level'' is holding an 'Inf' value."},
        // A 16-bit value has type INT32 but reads back only as itself.
        {[](Device& d) { d.SetState("level", static_cast<short>(5)); },
         "[ EXCEPTION ] DeviceProperty: Property cast error: bad any_cast"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        SenML senml("urn:dev:%DEVICE_ID%");
        senml << DeviceUpdatedAt("good", 7);
        Device bad("bad");
        c.set(bad);
        EXPECT_EQ(c.error, ConversionError(senml, bad));
        EXPECT_EQ(R"([{"bn":"urn:dev:good","bt":7}])", senml.Serialize());
    }
}
