/*
 * Tests configuration loading and lookup on real files in a temporary directory made for each
 * test. Write creates a file and returns its path, and ErrorOf turns a thrown Exception into its
 * text, so that messages can be compared to the last character. The tests go through load
 * failures, lookups, section copies, clearing and reloading, with attention to whether a
 * configuration is valid, valid but empty, or not valid after each step.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/Config.h"

using Tarnweld::Config;
using Tarnweld::Exception;

namespace {

// What Exception puts before a message whose source is "Config".
constexpr const char* kPrefix = "[ EXCEPTION ] Config: ";

class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
        // pattern then holds the real directory name.
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnweld-config-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        dir_ = pattern;
    }

    void TearDown() override
    {
        // The error_code overload does not throw, so a failed cleanup does not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string Write(const std::string& name, const std::string& content)
    {
        const std::string path = (dir_ / name).string();
        // The temporary stream is destroyed at the end of the statement, so the content is flushed
        // and the file closed before the path is returned. Writing the same name again replaces
        // the content.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }

    std::filesystem::path dir_;
};

// Returns a fixed text when nothing is thrown, which the tests compare against to require some
// error. Exceptions of other types pass through and fail the test.
template <typename Call>
std::string ErrorOf(Call call)
{
    try {
        call();
    } catch (const Exception& e) {
        return e.what();
    }
    return "no exception";
}

// "dup" appears twice on purpose, to pin down which one a lookup finds.
const char* kSample = R"({
  "a": { "b": 5, "list": [1, 2] },
  "empty": {},
  "text": "not a section",
  "dup": { "x": 1 },
  "dup": { "x": 2 }
})";

}  // namespace

// Every load failure, with the exact text a user sees in the log.
TEST_F(ConfigFiles, LoadFailuresGiveExactMessages)
{
    // The number that ends a parse error message is RapidJSON's error code, so changing how the
    // text is parsed can change these expectations.
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file at all
        std::string message;  // %p stands for the path
    } cases[] = {
        {"missing.cfg", nullptr, "Config::LoadConfig: failed on loading %p file doesn't exist."},
        {"zero.cfg", "", "Config::LoadConfig: parse error %p  1"},
        {"blank.cfg", " \n", "Config::LoadConfig: parse error %p  1"},
        {"two.cfg", "{}{}", "Config::LoadConfig: parse error %p  2"},
        {"cut.cfg", "{\"a\":", "Config::LoadConfig: parse error %p  3"},
        {"colon.cfg", "{\"a\" 1}", "Config::LoadConfig: parse error %p  5"},
        {"array.cfg", "[]", "Config::LoadConfig: is not an object %p"},
        {"string.cfg", "\"{}\"", "Config::LoadConfig: is not an object %p"},
    };
    for (const auto& c : cases) {
        const std::string path = c.content ? Write(c.name, c.content) : (dir_ / c.name).string();
        std::string expected = kPrefix + c.message;
        // Each message holds one %p, so a single replacement is enough.
        expected.replace(expected.find("%p"), 2, path);

        EXPECT_EQ(expected, ErrorOf([&] { Config config(path); })) << c.name;

        // The same failure through LoadConfig, where the object survives the throw and its state
        // can be examined.
        Config config;
        EXPECT_EQ(expected, ErrorOf([&] { config.LoadConfig(path); })) << c.name;
        EXPECT_FALSE(config.IsValid()) << c.name;
        EXPECT_FALSE(config.HasSection("a")) << c.name;
    }
}

TEST_F(ConfigFiles, DeepNestingIsAParseErrorNotACrash)
{
    // 1 << 20 is 1048576 open brackets. A parser that used a call frame for each level could run
    // out of stack; the expected result is the code that cut.cfg gives, whose text also stops
    // where a value is due.
    const std::string path = Write("deep.cfg", "{\"a\":" + std::string(1 << 20, '['));
    EXPECT_EQ(kPrefix + std::string("Config::LoadConfig: parse error ") + path + "  3",
              ErrorOf([&] { Config config(path); }));
}

TEST_F(ConfigFiles, FileThatCannotBeOpenedHasNoContent)
{
    // A socket exists for stat() but open() fails for every user, root included.
    const std::string path = (dir_ / "socket.cfg").string();
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because the copy below also takes the terminating NUL.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Binding creates the socket's file, so the existence check passes and the failure comes from
    // opening it. TearDown removes the file.
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));

    EXPECT_EQ(kPrefix + std::string("Config::LoadConfig: failed on loading ") + path + " empty file content.",
              ErrorOf([&] { Config config(path); }));
    close(fd);
}

TEST_F(ConfigFiles, LookupFindsEntriesAndNamesWhatIsMissing)
{
    const Config config(Write("sample.cfg", kSample));
    ASSERT_TRUE(config.IsValid());

    EXPECT_EQ(5, config.GetConfigEntry("a", "b").GetInt());
    EXPECT_EQ(2u, config.GetConfigEntry("a", "list").Size());
    EXPECT_STREQ("not a section", config.GetEntry("text").GetString());
    EXPECT_EQ(1, config.GetConfigEntry("dup", "x").GetInt());  // first of duplicate names
    // HasSection looks only for the name; GetSection is what demands an object.
    EXPECT_TRUE(config.HasSection("text"));                    // any value type is a section name
    EXPECT_TRUE(config.GetEntry("empty").IsObject());

    // All of these must give the same message, with section and entry joined by a dot.
    struct Missing {
        std::string section;
        std::string entry;
    } missing[] = {
        {"empty", "b"},    // section without the entry
        {"nowhere", "b"},  // no such section
        {"text", "b"},     // section is not an object
        {"A", "b"},        // names are case-sensitive
        {"a", "B"},
    };
    for (const auto& m : missing) {
        EXPECT_EQ(
            kPrefix + std::string("Config::GetConfigEntry: couldn't resolve '") + m.section + "." + m.entry + "' ",
            ErrorOf([&] { config.GetConfigEntry(m.section, m.entry); }));
    }
    EXPECT_EQ(kPrefix + std::string("Config::GetEntry: couldn't resolve 'b' "), ErrorOf([&] { config.GetEntry("b"); }));
    // Names match by length and bytes, so a NUL does not end them early.
    EXPECT_FALSE(config.HasSection(std::string("a\0", 2)));
    // The explicit length keeps the NUL in the string; cut off at the NUL, the name would be "a"
    // and the lookup would succeed.
    EXPECT_THROW(config.GetConfigEntry(std::string("a\0x", 3), "b"), Exception);
    EXPECT_THROW(config.GetConfigEntry("a", std::string("b\0", 2)), Exception);
}

TEST_F(ConfigFiles, SectionIsAnIndependentCopy)
{
    Config parent(Write("sample.cfg", kSample));
    Config section = parent.GetSection("a");
    ASSERT_TRUE(section.IsValid());
    EXPECT_EQ(5, section.GetEntry("b").GetInt());

    // Checks independence in both directions: first the section is cleared and the parent keeps
    // its value, then the parent is cleared and a section taken earlier keeps its own.
    section.ClearConfig();
    EXPECT_EQ(5, parent.GetConfigEntry("a", "b").GetInt());

    Config again = parent.GetSection("a");
    parent.ClearConfig();
    EXPECT_EQ(5, again.GetEntry("b").GetInt());

    // Missing names and values that are not objects give a configuration that is not valid.
    Config reloaded(Write("sample2.cfg", kSample));
    EXPECT_FALSE(reloaded.GetSection("nowhere").IsValid());
    EXPECT_FALSE(reloaded.GetSection("text").IsValid());
    EXPECT_TRUE(reloaded.GetSection("empty").IsValid());
}

TEST_F(ConfigFiles, ClearConfigEmptiesOnlyAValidConfiguration)
{
    Config config(Write("sample.cfg", kSample));
    Config copy = config;  // copies share one document
    config.ClearConfig();
    // Cleared means an empty object, which is still valid, so IsValid() alone does not show that
    // there is anything to read.
    EXPECT_TRUE(config.IsValid());
    EXPECT_TRUE(copy.IsValid());
    for (const char* name : {"a", "empty", "text", "dup"}) {
        EXPECT_FALSE(config.HasSection(name)) << name;
        EXPECT_FALSE(copy.HasSection(name)) << name;
    }

    Config broken;
    EXPECT_NE("no exception", ErrorOf([&] { broken.LoadConfig(Write("bad.cfg", "{")); }));
    // Clearing does nothing after a failed parse; otherwise the broken configuration would turn
    // into a valid empty one.
    broken.ClearConfig();
    EXPECT_FALSE(broken.IsValid());
}

TEST_F(ConfigFiles, EmptyPathDoesNothing)
{
    Config unloaded{std::string()};
    EXPECT_FALSE(unloaded.IsValid());
    EXPECT_FALSE(unloaded.HasSection("a"));
    EXPECT_FALSE(unloaded.GetSection("a").IsValid());
    EXPECT_EQ(kPrefix + std::string("Config::GetEntry: couldn't resolve 'a' "),
              ErrorOf([&] { unloaded.GetEntry("a"); }));
    // Both halves of the reload return early: there is nothing valid to clear and no path to load.
    EXPECT_NO_THROW(unloaded.ReloadConfig());
    EXPECT_FALSE(unloaded.IsValid());

    Config loaded(Write("sample.cfg", kSample));
    // Returns before touching the path or the document, so the loaded values stay.
    loaded.LoadConfig("");
    EXPECT_EQ(5, loaded.GetConfigEntry("a", "b").GetInt());
}

TEST_F(ConfigFiles, ReloadReadsTheFileAgain)
{
    const std::string path = Write("live.cfg", R"({"a":{"b":5}})");
    Config config(path);
    // Same path with new content; the value 6 and section "c" can come only from a second read.
    Write("live.cfg", R"({"a":{"b":6},"c":{}})");
    config.ReloadConfig();
    EXPECT_EQ(6, config.GetConfigEntry("a", "b").GetInt());
    EXPECT_TRUE(config.HasSection("c"));

    // A failed reload leaves the configuration cleared, not holding stale values.
    std::filesystem::remove(path);
    EXPECT_EQ(kPrefix + std::string("Config::LoadConfig: failed on loading ") + path + " file doesn't exist.",
              ErrorOf([&] { config.ReloadConfig(); }));
    // The load threw at the existence check, before parsing, so the empty object left by the clear
    // is still there.
    EXPECT_TRUE(config.IsValid());
    EXPECT_FALSE(config.HasSection("a"));
}

TEST_F(ConfigFiles, FailedLoadRecoversOnTheNextGoodLoad)
{
    Config config(Write("good.cfg", R"({"a":{"b":5}})"));
    // Unlike the reload of a removed file, this failure happens in parsing, which has already
    // replaced the old document, so the configuration is not valid.
    EXPECT_NE("no exception", ErrorOf([&] { config.LoadConfig(Write("bad.cfg", "{\"a\":")); }));
    EXPECT_FALSE(config.IsValid());
    EXPECT_NE("no exception", ErrorOf([&] { config.GetConfigEntry("a", "b"); }));
    config.LoadConfig(Write("good2.cfg", R"({"a":{"b":7}})"));
    EXPECT_EQ(7, config.GetConfigEntry("a", "b").GetInt());
}

TEST(Config, ValidateConfigDocumentThrowsInsteadOfReturningFalse)
{
    const Config config;
    rapidjson::Document document;
    // A fresh document holds null, hence not an object. The message ends in a space because a
    // default Config has no path to add.
    EXPECT_EQ(kPrefix + std::string("Config::LoadConfig: is not an object "),
              ErrorOf([&] { config.ValidateConfigDocument(document); }));
    document.Parse("{");
    // The three spaces are the one before the empty path and the two after it.
    EXPECT_EQ(kPrefix + std::string("Config::LoadConfig: parse error   4"),
              ErrorOf([&] { config.ValidateConfigDocument(document); }));
    document.Parse("{}");
    EXPECT_TRUE(config.ValidateConfigDocument(document));
}
