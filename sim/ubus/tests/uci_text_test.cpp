// The UCI file format as libuci reads and writes it: the golden texts are
// what uci itself wrote for the same input.
#include <gtest/gtest.h>

#include "tarnweld/sim/ubus/UciText.h"

namespace {

using namespace Tarnweld::Simulators::Ubus;

const char* const kTrickyFile = R"(# the gateway's own settings
package system

config system
	option hostname "gw\"one\\"   # a comment after a value
	option motd 'line one
line two'
	option joined 'a'"b"c
	option url http://x/#frag
	option spaced a\ b
	option continued "x\
y"
	option dropped ''
	option dup first
	option dup second
	list became one
	option became two
	option grew one
	list grew two

c timeserver ntp
	l server '0.pool'
	l server 'it'\''s'
config timeserver ntp
	o enabled 1
config led; option ignored 1
config t
	option a b ; option c d
)";

const char* const kTrickyExport = R"(
config system
	option hostname 'gw"one\'
	option motd 'line one
line two'
	option joined 'abc'
	option url 'http://x/'
	option spaced 'a b'
	option continued 'xy'
	option dup 'second'
	option became 'two'
	list grew 'one'
	list grew 'two'

config timeserver 'ntp'
	list server '0.pool'
	list server 'it'\''s'
	option enabled '1'

config led

config t
	option a 'b'
	option c 'd'

)";

UciPackage Parse(const std::string& text)
{
    SUciParseError error;
    auto package = ParseUci(text, error);
    EXPECT_TRUE(package) << "line " << error.line << ": " << error.reason;
    return package ? std::move(*package) : UciPackage();
}

TEST(UciText, ReadsAndWritesFilesAsUciDoes)
{
    const UciPackage package = Parse(kTrickyFile);
    EXPECT_EQ(ExportUci(package), kTrickyExport);
    // What uci writes, it reads back the same.
    EXPECT_EQ(ExportUci(Parse(kTrickyExport)), kTrickyExport);
    // A section declared twice is one section; anonymous ones are numbered
    // in file order and keep their type's hash.
    ASSERT_EQ(package.Sections().size(), 4u);
    EXPECT_EQ(package.Sections()[0].name, "cfg01e48a");
    EXPECT_TRUE(package.Sections()[0].anonymous);
    EXPECT_EQ(package.Sections()[3].name, "cfg04b619");
}

TEST(UciText, NoSectionsIsAnEmptyLine)
{
    EXPECT_EQ(ExportUci(Parse("# nothing but a comment\n\n")), "\n");
    EXPECT_EQ(ExportUci(Parse("")), "\n");
}

TEST(UciText, RefusesWhatUciRefuses)
{
    const struct {
        const char* text;
        int line;
        const char* reason;
    } cases[] = {
        {"option a b\n", 1, "option/list command found before the first section"},
        {"config t\n\toption a b c\n", 2, "too many arguments"},
        {"config t\n\toption\n", 2, "invalid command"},
        {"config t\n\toption", 2, "option without name"},
        {"config t x\nconfig u x\n", 2, "section of different type overwrites prior section with same name"},
        {"config t\n\toption a 'x\n\n", 3, "EOF with unterminated '"},
        {"config t\n\toption a \"x\\\n", 2, "EOF with unterminated \""},
        {"bogus\n", 1, "invalid command"},
        {"config t na-me\n", 1, "invalid character in name field"},
        {"config 'a b'\n", 1, "invalid character in type field"},
        {"config t\n\toption b-c 1\n", 2, "invalid character in name field"},
        {"package a.b\n", 1, "invalid character in name field"},
        {"config ''\n", 1, "insufficient arguments"},
        {"config t ; option a 1\n", 1, "too many arguments"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        SUciParseError error;
        EXPECT_FALSE(ParseUci(row.text, error));
        EXPECT_EQ(error.line, row.line);
        EXPECT_EQ(error.reason, row.reason);
    }
}

TEST(UciText, FindsSectionsByNameAndPosition)
{
    const UciPackage package = Parse("config a one\nconfig b\nconfig a\nconfig a three\n");
    const struct {
        const char* reference;
        UciPackage::ELookup result;
        std::size_t index;
    } cases[] = {
        {"one", UciPackage::ELookup::Found, 0},         {"cfg02b607", UciPackage::ELookup::Found, 1},
        {"@a[1]", UciPackage::ELookup::Found, 2},       {"@a[-1]", UciPackage::ELookup::Found, 3},
        {"@a[]", UciPackage::ELookup::Found, 0},        {"@[1]", UciPackage::ELookup::Found, 1},
        {"@a[3]", UciPackage::ELookup::Missing, 0},     {"@a[-4]", UciPackage::ELookup::Missing, 0},
        {"two", UciPackage::ELookup::Missing, 0},       {"@a", UciPackage::ELookup::Malformed, 0},
        {"@a[1]x", UciPackage::ELookup::Malformed, 0},  {"@a[x]", UciPackage::ELookup::Malformed, 0},
        {"@a b[0]", UciPackage::ELookup::Malformed, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.reference);
        std::size_t index = 99;
        EXPECT_EQ(package.Lookup(row.reference, index), row.result);
        if (row.result == UciPackage::ELookup::Found) {
            EXPECT_EQ(index, row.index);
        }
    }
}

}  // namespace
