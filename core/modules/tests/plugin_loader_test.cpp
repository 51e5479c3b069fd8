/*
 * Loads fixture plug-ins through PluginLoader and follows the shared pointer that GetPlugin()
 * hands out. If the caller lets go of it before FreeItems(), the object is destroyed and its
 * library unloaded. If the caller still holds it, the worker is stopped, but the object lives on
 * until that pointer goes and the library stays open.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loader_support.h"
#include "tarnweld/core/PluginLoader.h"
#include "tarnweld/serializer/Json.h"

namespace {

using namespace LoaderSupport;
using Tarnweld::Plugins::PluginLoader;
using Tarnweld::Serializer::Json;

const std::string kPlugin = FixturePath("fixture-plugin-good");

TEST_F(LoaderTest, PluginIsConfiguredStartedAndHandedOut)
{
    const std::string config = WriteFile("plugin.cfg", R"({"fixture":{"port":8080}})");
    Recording<PluginLoader> loader;
    loader.LoadItems({{kPlugin, config}});

    // Plug-ins start without a line of their own.
    const std::vector<LogLine> expected = {
        {LogLevel::INFO, "loading item: " + kPlugin},
        {LogLevel::INFO, "starting item: FixturePlugin"},
    };
    EXPECT_EQ(loader.Lines(), expected);

    auto plugin = loader.GetPlugin("FixturePlugin");
    ASSERT_TRUE(plugin);
    EXPECT_EQ(plugin->GetName(), "FixturePlugin");
    EXPECT_EQ(plugin->GetConfigEntry("fixture", "port").GetInt(), 8080);
    EXPECT_EQ(plugin.use_count(), 2);  // shared with the loader, not a second owner
    // An unknown name gives an empty pointer, not an exception.
    EXPECT_FALSE(loader.GetPlugin("Unknown"));

    Json json;
    json << static_cast<const PluginLoader&>(loader);
    EXPECT_EQ(json.Serialize(), R"({"plugins":["FixturePlugin"]})");

    // Has to come before FreeItems(): with this pointer still held, the library would stay open
    // and the trace would lack its last two entries.
    plugin.reset();
    loader.FreeItems();
    const std::vector<std::string> expectedTrace = {"plugin: created", "plugin: worker started",
                                                    "plugin: worker returned", "plugin: destroyed", "plugin: unloaded"};
    EXPECT_EQ(Trace(), expectedTrace);
}

TEST_F(LoaderTest, APluginStillHeldWhenFreedKeepsItsLibraryOpen)
{
    // Uses a library of its own, because it stays open after this test and would otherwise disturb
    // tests that expect theirs to be unloaded.
    const std::string path = FixturePath("fixture-plugin-held");
    Recording<PluginLoader> loader;
    loader.LoadItems({{path, ""}});
    auto plugin = loader.GetPlugin("FixturePlugin");
    ASSERT_TRUE(plugin);

    loader.ClearLines();
    loader.FreeItems();
    EXPECT_EQ(loader.Messages(LogLevel::ERROR),
              std::vector<std::string>{"item FixturePlugin is still in use; its library stays open: " + path});
    EXPECT_TRUE(loader.ItemsList().empty());

    // Stopped, but alive and callable: its code is still mapped.
    EXPECT_EQ(plugin->GetName(), "FixturePlugin");
    EXPECT_EQ(TraceIndex("held-plugin: destroyed"), -1);
    plugin.reset();
    // Also fails if the destruction is missing, since its index would then be -1.
    EXPECT_GT(TraceIndex("held-plugin: destroyed"), TraceIndex("held-plugin: worker returned"));
    // Releasing the last pointer destroys the object but does not close the library afterwards.
    EXPECT_TRUE(IsLibraryLoaded(path));
}

TEST(PluginLoaderJson, EmptyLoaderWritesAnEmptyList)
{
    PluginLoader loader;
    Json json;
    json << loader;
    EXPECT_EQ(json.Serialize(), R"({"plugins":[]})");
}

}  // namespace
