/*
 * Loads prebuilt fixture libraries through ModuleLoader and compares three things with what is
 * expected: the log lines, the loader's list of items, and the trace the libraries write about
 * themselves. LoadItems() takes pairs of library path and config path; an empty config path means
 * no configuration. Traces are compared as ordered lists, because the order of teardown matters:
 * the worker returns, the object is destroyed, and then its library is unloaded. Failing libraries
 * share one parameterised test, which loads a good module right after the failing one.
 */
#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loader_support.h"
#include "tarnweld/core/ModuleBase.h"
#include "tarnweld/core/ModuleLoader.h"
#include "tarnweld/serializer/Json.h"

namespace {

using namespace LoaderSupport;
using Tarnweld::Modules::ModuleBase;
using Tarnweld::Modules::ModuleLoader;
using Tarnweld::Serializer::Json;
using RecordingModuleLoader = Recording<ModuleLoader>;

const std::string kGood = FixturePath("fixture-module-good");

// Reads the serialised status back into a map sorted by name, so a comparison does not depend on
// the order in which the entries were written. GetString() is called on the values as well as the
// names, so this fits a status made of strings. If a name occurred twice, the later value would
// win.
std::map<std::string, std::string> StatusMembers(const Json& json)
{
    Json copy;
    copy.Deserialize(json.Serialize());
    std::map<std::string, std::string> members;
    for (const auto& member : copy.GetDocument().GetObject()) {
        members[member.name.GetString()] = member.value.GetString();
    }
    return members;
}

TEST_F(LoaderTest, GoodModuleIsConfiguredStartedListedThenStoppedBeforeItsLibraryCloses)
{
    const std::string config = WriteFile("good.cfg", R"({"fixture":{"greeting":"hello"}})");
    RecordingModuleLoader loader;
    loader.LoadItems({{kGood, config}});

    // Loading and starting are separate steps, and the configuration is read between "starting
    // item" and "started", after the module has been created and named.
    const std::vector<LogLine> startLines = {
        {LogLevel::INFO, "loading item: " + kGood},
        {LogLevel::INFO, "starting item: FixtureGood"},
        {LogLevel::INFO, "Module FixtureGood loaded config: " + config},
        {LogLevel::INFO, "Module FixtureGood v1.2.3 started."},
    };
    EXPECT_EQ(loader.Lines(), startLines);
    ASSERT_EQ(loader.ItemsList(), std::vector<std::string>{"FixtureGood"});
    EXPECT_TRUE(loader.IsModuleLoaded(kGood));

    {
        // This block ends the life of item before FreeItems() is called below, so the test keeps
        // no handle on the module while its library is being closed.
        const auto item = loader.GetItem("FixtureGood");
        ASSERT_TRUE(item && item->object);
        EXPECT_EQ(item->path, kGood);
        EXPECT_EQ(item->configPath, config);
        // The module reads its settings from itself.
        EXPECT_STREQ(item->object->GetConfigEntry("fixture", "greeting").GetString(), "hello");

        // The loader hands the object out through a more general type. The cast gives null if the
        // object is not a ModuleBase, so it is asserted before GetStatus() is called.
        auto* module = dynamic_cast<ModuleBase*>(item->object.get());
        ASSERT_NE(module, nullptr);
        Json status;
        status << module->GetStatus();
        const std::map<std::string, std::string> expected = {{"name", "FixtureGood"}, {"state", "running"}};
        EXPECT_EQ(StatusMembers(status), expected);

        Json list;
        // The cast passes the loader as a plain ModuleLoader, the type whose JSON form is under
        // test, and not as the recording wrapper.
        list << static_cast<const ModuleLoader&>(loader);
        EXPECT_EQ(list.Serialize(), R"({"modules":["FixtureGood"]})");
    }

    // Dropping the lines from loading leaves just those that FreeItems() causes.
    loader.ClearLines();
    loader.FreeItems();
    const std::vector<LogLine> stopLines = {
        {LogLevel::INFO, "stopping item: FixtureGood"},
        {LogLevel::INFO, "freeing item: FixtureGood"},
    };
    EXPECT_EQ(loader.Lines(), stopLines);
    EXPECT_TRUE(loader.ItemsList().empty());

    // The trace is not cleared in between, so it covers the library's whole life. "good:
    // destroyed" has to come before "good: unloaded", since the destructor's code lies in the
    // library.
    const std::vector<std::string> expectedTrace = {"good: created", "good: worker started", "good: worker returned",
                                                    "good: destroyed", "good: unloaded"};
    EXPECT_EQ(Trace(), expectedTrace);
    EXPECT_FALSE(IsLibraryLoaded(kGood));
}

TEST_F(LoaderTest, OnePathLoadsOnceAndAnotherSpellingOfItIsRefusedByName)
{
    // The doubled slash names the same file, so the path check lets it pass and
    // the second object, reporting the same name, is refused when stored.
    const std::string doubled = std::string(TARNWELD_BINARY_DIR) + "/lib//fixture-module-good.so";
    RecordingModuleLoader loader;
    // Three requests for one file. The first is loaded, the second is refused because its path
    // string is already known, and the third gets as far as creating an object before its name
    // gives it away.
    loader.LoadItems({{kGood, ""}, {kGood, ""}, {doubled, ""}});

    // The first request leaves one line, the second two and the third five. "starting item"
    // follows them all, which shows that starting waits until the whole list has been loaded, and
    // that one module is left to start.
    const std::vector<LogLine> expected = {
        {LogLevel::INFO, "loading item: " + kGood},
        {LogLevel::INFO, "loading item: " + kGood},
        {LogLevel::ERROR, "Module " + kGood + " already loaded."},
        {LogLevel::INFO, "loading item: " + doubled},
        {LogLevel::ERROR, "module already loaded. Path to module: " + doubled},
        {LogLevel::DEBUG, "module path: " + doubled + " Module name: FixtureGood"},
        {LogLevel::ERROR, "[ EXCEPTION ] Loader: item already loaded: " + doubled},
        {LogLevel::ERROR, "[ EXCEPTION ] Loader: Unable to load item"},
        {LogLevel::INFO, "starting item: FixtureGood"},
        // No configuration named: no line about loading one.
        {LogLevel::INFO, "Module FixtureGood v1.2.3 started."},
    };
    EXPECT_EQ(loader.Lines(), expected);
    ASSERT_EQ(loader.ItemsList(), std::vector<std::string>{"FixtureGood"});
    // The surviving item keeps the path of the first request, not the doubled spelling.
    EXPECT_EQ(loader.GetItem("FixtureGood")->path, kGood);

    // The refused object went before anything started; the first one runs on
    // from the library that is still open.
    auto trace = Trace();
    // The three entries wanted are the two creations and the destruction of the refused object.
    // Later ones, such as those of the running worker, are cut off. Taking the minimum keeps
    // resize() from padding a shorter trace with empty strings.
    trace.resize(std::min<std::size_t>(trace.size(), 3));
    EXPECT_EQ(trace, (std::vector<std::string>{"good: created", "good: created", "good: destroyed"}));
    EXPECT_EQ(dynamic_cast<ModuleBase&>(*loader.GetItem("FixtureGood")->object).GetStatusEntries().at("state"),
              "running");
    // dlopen() counts its openings of one file, so closing the handle of the refused request
    // leaves the library mapped for the first module.
    EXPECT_TRUE(IsLibraryLoaded(kGood));
}

// A broken library next to a good one: the broken one leaves exactly its
// error lines and nothing loaded; the good one loads and starts regardless.
struct BrokenCase {
    // Also used as the last part of the generated test's name, so it must be unique and made of
    // characters that GoogleTest accepts there.
    const char* name;
    const char* fixture;              // nullptr: a file that does not exist
    const char* config;               // file name in the scratch directory, "" for none
    std::vector<std::string> errors;  // %P: library path, %C: config path
    std::vector<std::string> trace;   // what the broken library records, in order
};

// GoogleTest finds this function through the namespace of BrokenCase and uses it to show the
// parameter. Without it, a raw byte dump of the struct would be printed.
void PrintTo(const BrokenCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

// Fills in the placeholders of an expected message, first %P and then %C. With path "/a.so", "%P:
// x" becomes "/a.so: x", and the search goes on at index 5, behind the inserted path, so a "%P"
// inside the path itself is not expanded again. An empty config simply removes %C.
std::string Expand(std::string text, const std::string& path, const std::string& config)
{
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"%P", path}, {"%C", config}}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

class BrokenModuleTest : public LoaderTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenModuleTest, IsLoggedAndUnloadedWhileTheOthersStillLoad)
{
    const BrokenCase& testCase = GetParam();
    // A null fixture gives a path in the scratch directory at which this test creates no file.
    const std::string path = testCase.fixture ? FixturePath(testCase.fixture) : dir_ + "/missing.so";
    // Looks at the first character: for "" that is the terminating zero, so the config path stays
    // empty instead of naming the directory.
    const std::string config = *testCase.config ? dir_ + "/" + testCase.config : "";

    RecordingModuleLoader loader;
    // The failing library goes first, so the good one loads only if LoadItems() carries on after a
    // failure.
    loader.LoadItems({{path, config}, {kGood, ""}});

    std::vector<std::string> expectedErrors;
    for (const auto& error : testCase.errors) {
        expectedErrors.push_back(Expand(error, path, config));
    }
    // The good module adds no error lines, so the whole list must come from the failing one, in
    // this order.
    EXPECT_EQ(loader.Messages(LogLevel::ERROR), expectedErrors);
    EXPECT_EQ(loader.ItemsList(), std::vector<std::string>{"FixtureGood"});
    EXPECT_FALSE(loader.IsModuleLoaded(path));
    EXPECT_FALSE(IsLibraryLoaded(path));

    const auto good = loader.GetItem("FixtureGood");
    ASSERT_TRUE(good);
    EXPECT_EQ(dynamic_cast<ModuleBase&>(*good->object).GetStatusEntries().at("state"), "running");

    // The good module runs its worker at the same time and its entries can fall between the
    // others, so they are filtered out. rfind() with position 0 can match at the start of the line
    // alone, which makes it a prefix test.
    std::vector<std::string> brokenTrace;
    for (const auto& line : Trace()) {
        if (line.rfind("good: ", 0) != 0) {
            brokenTrace.push_back(line);
        }
    }
    EXPECT_EQ(brokenTrace, testCase.trace);
}

// The path appears twice: once in the loader's own text and once at the start of the reason, which
// is worded by the system's dynamic linker.
const std::string kCannotOpen =
    "[ EXCEPTION ] Loader: failed to load item from path: %P. Reason: %P: cannot open shared object file: "
    "No such file or directory";

// The cases follow the stages of a load: opening the file, looking up module_delete, creating the
// object, reading its configuration and starting it. The expected trace grows with them. Without
// an object there is at most "unloaded"; a missing config file adds "destroyed"; the same library
// without a config gets as far as its worker, which then has to return first.
INSTANTIATE_TEST_SUITE_P(
    Loader, BrokenModuleTest,
    ::testing::Values(
        BrokenCase{"MissingFile", nullptr, "", {kCannotOpen, "[ EXCEPTION ] Loader: Unable to load item"}, {}},
        BrokenCase{"MissingDestroyer",
                   "fixture-module-no-delete",
                   "",
                   {"[ EXCEPTION ] Loader: failed to load item from path: %P. Reason: %P: undefined symbol: "
                    "module_delete",
                    "[ EXCEPTION ] Loader: Unable to load item"},
                   {"no-delete: unloaded"}},
        BrokenCase{"CreatorReturnsNothing",
                   "fixture-module-null",
                   "",
                   {"[ EXCEPTION ] Loader: no object created by item: %P", "[ EXCEPTION ] Loader: Unable to load item"},
                   {"null: unloaded"}},
        BrokenCase{"ConstructorThrows",
                   "fixture-module-constructor-throws",
                   "",
                   {"fixture constructor failed"},
                   {"constructor-throws: unloaded"}},
        BrokenCase{"MissingConfigFile",
                   "fixture-module-version-throws",
                   "missing.cfg",
                   {"[ EXCEPTION ] Config: Config::LoadConfig: failed on loading %C file doesn't exist."},
                   {"version-throws: destroyed", "version-throws: unloaded"}},
        // Throws a plain int once its worker runs: the worker is stopped and
        // joined before the object goes, and the object before its library.
        BrokenCase{"InitialisationThrowsAnything",
                   "fixture-module-version-throws",
                   "",
                   {"unexpected error occured!"},
                   {"version-throws: worker started", "version-throws: worker returned", "version-throws: destroyed",
                    "version-throws: unloaded"}}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

// A plug-in library is given to the module loader. It is created, named and listed, but there is
// no "started" line and no worker entry in the trace. The loader is still alive when the trace is
// read, so no destruction shows up either.
TEST_F(LoaderTest, AnObjectThatIsNoModuleStaysLoadedButNeverStarts)
{
    const std::string path = FixturePath("fixture-plugin-good");
    RecordingModuleLoader loader;
    loader.LoadItems({{path, ""}});

    const std::vector<LogLine> expected = {
        {LogLevel::INFO, "loading item: " + path},
        {LogLevel::INFO, "starting item: FixturePlugin"},
    };
    EXPECT_EQ(loader.Lines(), expected);
    EXPECT_EQ(loader.ItemsList(), std::vector<std::string>{"FixturePlugin"});
    EXPECT_EQ(Trace(), std::vector<std::string>{"plugin: created"});
}

TEST_F(LoaderTest, ReleasingTheLoaderStopsAndUnloadsWhatItHolds)
{
    // The hub unloads its modules by letting go of the loader.
    {
        // FreeItems() is not called here: when the last shared pointer goes at the end of the
        // block, the destructor alone must produce the same teardown as an explicit call.
        auto loader = std::make_shared<ModuleLoader>();
        loader->LoadItems({{kGood, ""}});
        ASSERT_EQ(loader->ItemsList(), std::vector<std::string>{"FixtureGood"});
    }
    const std::vector<std::string> expectedTrace = {"good: created", "good: worker started", "good: worker returned",
                                                    "good: destroyed", "good: unloaded"};
    EXPECT_EQ(Trace(), expectedTrace);
    EXPECT_FALSE(IsLibraryLoaded(kGood));
}

TEST_F(LoaderTest, ModuleDeleteIgnoresNull)
{
    // Opens the library directly, with no loader involved. RTLD_NOW resolves its symbols at once,
    // so an unresolved function makes dlopen() fail here instead of at a later call.
    void* library = ::dlopen(kGood.c_str(), RTLD_NOW);
    ASSERT_NE(library, nullptr);
    // dlsym() returns an untyped pointer, so the cast must match the exported function, which
    // takes the object as void*.
    auto destroy = reinterpret_cast<void (*)(void*)>(::dlsym(library, "module_delete"));
    ASSERT_NE(destroy, nullptr);
    destroy(nullptr);
    ::dlclose(library);
    // An index of -1 means that the trace has no such entry: no destructor ran for the null
    // pointer.
    EXPECT_EQ(TraceIndex("good: destroyed"), -1);
}

TEST(ModuleLoaderJson, EmptyLoadersWriteEmptyLists)
{
    Recording<ModuleLoader> loader;
    loader.LoadItems({});
    EXPECT_TRUE(loader.Lines().empty());

    Json json;
    // The document starts with a member of its own to show that writing a loader replaces the
    // content, where writing a status appends to it.
    json.Deserialize(R"({"old":1})");
    json << static_cast<const ModuleLoader&>(loader);
    EXPECT_EQ(json.Serialize(), R"({"modules":[]})");
}

}  // namespace
