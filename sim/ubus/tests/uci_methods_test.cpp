// rpcd's "uci" object through the daemon's command line, call by call. The
// expected answers are what rpcd answered to the same calls on the same files.
#include <gtest/gtest.h>

#include "UbusDoubleHarness.h"

namespace {

using namespace Tarnweld::Simulators::Ubus::Testing;

// Runs tables of calls to the uci object and compares each exit status and printed answer with
// fixed text. The fixture puts this configuration into the daemon's folder, a test lists its calls
// as rows, and ExpectAnswers runs them from top to bottom. Where rows stage changes, later answers
// depend on earlier rows, so a row cannot be moved or dropped alone. Changes stay staged until a
// commit writes them to the file or a revert drops them. Files, record and log are read afterwards
// for what the answers do not show.
const char* const kNetwork = R"(
config interface 'lan'
	option proto 'static'
	list dns '1.1.1.1'
	list dns '8.8.8.8'

config switch
	option name 'sw0'

config switch
	option name 'sw1'
	option ports '1 2 3'

config interface 'wan'
	option proto 'dhcp'
)";

struct SCall {
    const char* method;
    const char* json;
    // Compared with the exit status of the command line. The rows use 0 for success, 2 for a bad
    // argument, 3 for an unknown method, 4 for not found and 9 for a file that does not parse.
    int status;
    const char* out;  // the answer's data, "" for none
};

// Taking the table by reference lets the compiler deduce its length N, so a table needs neither a
// count nor an end marker.
template <std::size_t N>
void ExpectAnswers(const Daemon& bus, const SCall (&calls)[N])
{
    for (const auto& call : calls) {
        SCOPED_TRACE(std::string(call.method) + " " + call.json);
        const auto result = bus.Call("uci", call.method, call.json);
        EXPECT_EQ(result.exitStatus, call.status) << result.err;
        // The command line ends an answer's data with a newline but prints nothing when there is
        // no data, so "" must not become a lone newline.
        EXPECT_EQ(result.out, *call.out != '\0' ? std::string(call.out) + "\n" : std::string());
    }
}

class UciMethods : public ::testing::Test {
protected:
    // The bus member is constructed before this body runs, so the folder exists by now. The daemon
    // is already up as well, which means the file has to be picked up later than at its start.
    // Each test gets a fresh fixture and so starts from this text.
    UciMethods() { WriteText(bus.ConfigDir() / "network", kNetwork); }
    Daemon bus;
};

TEST_F(UciMethods, ReadsLikeRpcd)
{
    WriteText(bus.ConfigDir() / "broken", "config t\n\toption a b c\n");
    // Generated names hold the section's position counted from one and then a part that depends on
    // its type: sw0 is the second section, so it has .index 1 and the name cfg023777, and sw1 is
    // cfg033777. In references, @switch[-1] counts from the end and finds sw1, while @interface[1]
    // is the second interface, wan. Only answers that list several sections carry .index.
    const SCall calls[] = {
        {"get", R"({"config":"network","type":"switch"})", 0,
         R"({"values":{"cfg023777":{".anonymous":true,".type":"switch",".name":"cfg023777",".index":1,"name":"sw0"},)"
         R"("cfg033777":{".anonymous":true,".type":"switch",".name":"cfg033777",".index":2,"name":"sw1","ports":"1 2 3"}}})"},
        {"get", R"({"config":"network","section":"@switch[-1]"})", 0,
         R"({"values":{".anonymous":true,".type":"switch",".name":"cfg033777","name":"sw1","ports":"1 2 3"}})"},
        {"get", R"({"config":"network","section":"lan","option":"dns"})", 0, R"({"value":["1.1.1.1","8.8.8.8"]})"},
        {"get", R"({"config":"network","section":"@interface[1]","option":"proto"})", 0, R"({"value":"dhcp"})"},
        // rpcd: success without data for what it cannot find in a configuration.
        {"get", R"({"config":"network","section":"nope"})", 0, ""},
        {"get", R"({"config":"network","section":"lan","option":"nope"})", 0, ""},
        {"get", R"({"config":"network","section":"@switch"})", 0, ""},
        // "match": one of an option's words; options the section lacks are skipped.
        {"get", R"({"config":"network","match":{"ports":"2"}})", 0,
         R"({"values":{"cfg033777":{".anonymous":true,".type":"switch",".name":"cfg033777",".index":2,"name":"sw1","ports":"1 2 3"}}})"},
        {"get", R"({"config":"network","match":{"ports":"2","name":"sw0"}})", 0,
         R"({"values":{"cfg023777":{".anonymous":true,".type":"switch",".name":"cfg023777",".index":1,"name":"sw0"}}})"},
        {"get", R"({"config":"nope"})", 4, ""},
        {"get", R"({"config":"bad.name"})", 4, ""},
        {"get", R"({"config":"a b"})", 2, ""},
        {"get", R"({})", 2, ""},
        {"get", R"({"config":"broken"})", 9, ""},
        {"rename", R"({"config":"network"})", 3, ""},
    };
    ExpectAnswers(bus, calls);
    EXPECT_NE(ReadText(bus.Log()).find("broken:2: parse error: too many arguments"), std::string::npos)
        << ReadText(bus.Log());
}

TEST_F(UciMethods, StagesAndCommitsLikeRpcd)
{
    // Values are stored as text: 1500 becomes '1500' and false becomes '0', while 1.5 is refused.
    // An empty value removes the option, and a list is staged as one remove plus a list-add for
    // each entry. Setting proto to dhcp again, or adding lan with the type it already has,
    // succeeds without a new entry in changes. Entries that cancel out both stay listed:
    // cfg053777, the fifth section after the four in the file, is added and later removed.
    const SCall calls[] = {
        {"set",
         R"({"config":"network","section":"lan","values":{"proto":"dhcp","dns":["9.9.9.9"],"mtu":1500,"ipv6":false}})",
         0, ""},
        {"set", R"({"config":"network","section":"@switch[0]","values":{"name":""}})", 0, ""},
        {"set", R"({"config":"network","section":"lan","values":{"proto":"dhcp"}})", 0, ""},
        // One bad value and nothing of the call is staged.
        {"set", R"({"config":"network","section":"nope","values":{"a":"1"}})", 4, ""},
        {"set", R"({"config":"network","section":"lan","values":{"a":"1","b-c":"2"}})", 2, ""},
        {"set", R"({"config":"network","section":"lan","values":{"x":1.5}})", 2, ""},
        {"set", R"({"config":"network","section":"lan","values":{}})", 4, ""},
        {"set", R"({"config":"network","match":{"name":"sw1"},"values":{"vlan":"2"}})", 0, ""},
        {"add", R"({"config":"network","type":"switch","values":{"name":"sw2","ports":["4","5"]}})", 0,
         R"({"section":"cfg053777"})"},
        {"add", R"({"config":"network","type":"interface","name":"guest"})", 0, R"({"section":"guest"})"},
        {"add", R"({"config":"network","type":"interface","name":"lan"})", 0, R"({"section":"lan"})"},
        {"add", R"({"config":"network","type":"a.b"})", 2, ""},
        {"add", R"({"config":"network","type":"t","name":"x-y"})", 2, ""},
        {"delete", R"({"config":"network","section":"wan","option":"proto"})", 0, ""},
        {"delete", R"({"config":"network","section":"wan","option":"proto"})", 4, ""},
        {"delete", R"({"config":"network","type":"switch","match":{"name":"sw2"}})", 0, ""},
        {"delete", R"({"config":"network","type":"nothing"})", 4, ""},
        {"changes", R"({})", 0,
         R"({"changes":{"network":[["set","lan","proto","dhcp"],["remove","lan","dns"],["list-add","lan","dns","9.9.9.9"],)"
         R"(["set","lan","mtu","1500"],["set","lan","ipv6","0"],["remove","cfg023777","name"],["set","cfg033777","vlan","2"],)"
         R"(["add","cfg053777","switch"],["set","cfg053777","name","sw2"],["list-add","cfg053777","ports","4"],)"
         R"(["list-add","cfg053777","ports","5"],["set","guest","interface"],["remove","wan","proto"],["remove","cfg053777"]]}})"},
        {"commit", R"({"config":"network"})", 0, ""},
        {"changes", R"({"config":"network"})", 0, R"({"changes":[]})"},
        {"get", R"({"config":"network","type":"switch"})", 0,
         R"({"values":{"cfg023777":{".anonymous":true,".type":"switch",".name":"cfg023777",".index":1},)"
         R"("cfg033777":{".anonymous":true,".type":"switch",".name":"cfg033777",".index":2,"name":"sw1","ports":"1 2 3","vlan":"2"}}})"},
    };
    ExpectAnswers(bus, calls);
    // The section added and deleted again leaves no trace, and guest comes last. Generated names
    // are not written, so the switches stay anonymous; the first one lost its only option and
    // keeps just its header.
    EXPECT_EQ(ReadText(bus.ConfigDir() / "network"), R"(
config interface 'lan'
	option proto 'dhcp'
	list dns '9.9.9.9'
	option mtu '1500'
	option ipv6 '0'

config switch

config switch
	option name 'sw1'
	option ports '1 2 3'
	option vlan '2'

config interface 'wan'

config interface 'guest'

)");
    // rpcd tells procd, and procd's subscribers hear of it.
    EXPECT_EQ(ReadText(bus.Record()),
              "service event {\"type\":\"config.change\",\"data\":{\"package\":\"network\"}}\n"
              "service notify config.change {\"config\":\"network\"}\n");
}

TEST_F(UciMethods, StagedChangesOutliveTheDaemonAndFollowTheFile)
{
    // One change needs a section of the file, the other creates its own; the edit below takes wan
    // away and so separates the two cases.
    const SCall before[] = {
        {"set", R"({"config":"network","section":"wan","values":{"metric":"10"}})", 0, ""},
        {"add", R"({"config":"network","type":"route"})", 0, R"({"section":"cfg05c8b4"})"},
    };
    ExpectAnswers(bus, before);
    // A new process has none of the old one's memory, so the staged changes can only come from
    // what was stored outside it.
    bus.Restart();
    // Someone edits the committed file; the staged changes apply on top of
    // the new text where they still can, and are listed all the same.
    WriteText(bus.ConfigDir() / "network", "config interface 'lan'\n");
    // With wan gone its metric has nothing to apply to and is missing from get, but changes still
    // lists it. The route applies and keeps the name it was given, cfg05c8b4, although it is now
    // the second section with .index 1. Asked for one configuration, changes answers with an
    // array; asked for all, with an object keyed by configuration.
    const SCall after[] = {
        {"get", R"({"config":"network"})", 0,
         R"({"values":{"lan":{".anonymous":false,".type":"interface",".name":"lan",".index":0},)"
         R"("cfg05c8b4":{".anonymous":true,".type":"route",".name":"cfg05c8b4",".index":1}}})"},
        {"changes", R"({"config":"network"})", 0,
         R"({"changes":[["set","wan","metric","10"],["add","cfg05c8b4","route"]]})"},
        {"revert", R"({"config":"network"})", 0, ""},
        {"changes", R"({})", 0, R"({"changes":{}})"},
        {"commit", R"({"config":"network"})", 0, ""},
    };
    // The edited text lacks the blank lines that uci's own output has around sections, so a
    // needless rewrite by the commit would show in the comparison.
    ExpectAnswers(bus, after);
    // Nothing was staged, so the commit left the file as it was.
    EXPECT_EQ(ReadText(bus.ConfigDir() / "network"), "config interface 'lan'\n");
}

}  // namespace
