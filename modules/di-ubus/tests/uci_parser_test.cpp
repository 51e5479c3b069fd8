// The UCI text parser behind "set_config": tokenizing, sections and the JSON
// values they become.

#include <gtest/gtest.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

#include "tarnweld/di-ubus/UciParser.h"

namespace {

using Tarnweld::DeviceInterfaces::Ubus::BadUCIParseException;
using Tarnweld::DeviceInterfaces::Ubus::UCIParser;

// Keeps the members in stored order and writes repeated names twice, which the cases with repeated
// options depend on.
std::string Compact(const rapidjson::Value& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    // The buffer owns the characters; the conversion to std::string copies them before it is
    // destroyed.
    return buffer.GetString();
}

// Each section as "type|name|values".
std::vector<std::string> Parse(const std::string& text)
{
    std::vector<std::string> result;
    // The parser is a temporary that, before C++23, ends before the first pass of the loop, so the
    // sections must own their values.
    for (const auto& section : UCIParser().TryParseUCI(text)) {
        // A section without a name shows as two bars in a row, as in "interface||{...}".
        result.push_back(section.type + "|" + section.name + "|" + Compact(*section.values));
    }
    return result;
}

// A description for the trace, the UCI text, and the sections expected in the form Parse gives
// them.
struct SParseCase {
    const char* what;
    std::string text;
    std::vector<std::string> sections;
};

TEST(UciParser, ParsesSectionsOptionsAndLists)
{
    // The order of "option" and "list" with the same name matters. A list that comes second
    // replaces the option, while an option that comes second is added beside the list, giving the
    // name twice. Several texts end without a line break, so the last token has to be completed by
    // the end of the text.
    const std::vector<SParseCase> cases = {
        {"quoted and bare tokens, a list",
         "config interface 'lan'\noption proto static\nlist dns '1.1.1.1'\nlist dns 8.8.8.8\n",
         {R"(interface|lan|{"proto":"static","dns":["1.1.1.1","8.8.8.8"]})"}},
        {"a comment after a value",
         "config interface\n\toption ifname eth0 # uplink",
         {R"(interface||{"ifname":"eth0"})"}},
        {"an empty quoted value, double quotes", "config x \"a b\"\noption empty ''", {R"(x|a b|{"empty":""})"}},
        {"a value glued to a comment", "config x\noption v 1#no", {R"(x||{"v":"1"})"}},
        {"a one-character last token", "config x y\noption a b", {R"(x|y|{"a":"b"})"}},
        {"an option then a list of the same name: only the array",
         "config x\noption a 1\nlist a 2",
         {R"(x||{"a":["2"]})"}},
        {"a list then an option of the same name: both",
         "config x\nlist a 1\noption a 2",
         {R"(x||{"a":["1"],"a":"2"})"}},
        {"a repeated option occurs twice", "config x\noption a 1\noption a 2", {R"(x||{"a":"1","a":"2"})"}},
        {"two sections, blank and comment lines",
         "config a 'one'\n\n# note\n   \noption k v\nconfig b\n",
         {R"(a|one|{"k":"v"})", R"(b||{})"}},
        {"an option without a value", "config x\noption flag", {R"(x||{"flag":""})"}},
        {"an empty text", "", {}},
        {"only comments", "# nothing\n\n", {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(Parse(test.text), test.sections);
    }
}

TEST(UciParser, RefusesTextsThatDoNotTokenize)
{
    // A line holds at most three tokens: the keyword and two more. "config" needs its type, while
    // an option may lack its value.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"first line is an option", "option proto static\nconfig interface lan"},
        {"unterminated quote", "config interface lan\noption proto 'static"},
        {"quote opened on the last character", "config interface lan\noption proto '"},
        {"four tokens", "config interface lan extra"},
        {"config without a type", "config"},
        {"unknown line word", "config x\nsection y z"},
        {"empty second token", "config x\noption '' v"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        try {
            // Reaching the line after this call means the text was accepted. An exception of
            // another type is not caught here and fails the test as well.
            UCIParser().TryParseUCI(text);
            ADD_FAILURE() << "parsed";
        } catch (const BadUCIParseException& error) {
            // The text is the same for each case, so a caller can't learn from it which line was
            // wrong. what() returns a C string, hence the comparison by content.
            EXPECT_STREQ(error.what(), "[ EXCEPTION ] UCIParser: Failed to tokenize UCI config");
        }
    }
}

}  // namespace
