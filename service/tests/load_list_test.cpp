/*
 * Writes small JSON configurations to disk and checks which pairs of module path and module
 * configuration the list reader makes of them, malformed sections and elements included. The
 * result list is seeded with one entry before each read, which tells a list left untouched from
 * one that was emptied.
 */
#include "LoadList.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ProcessSupport.h"

namespace {

using Tarnweld::Core::LoadList::TLoadList;

struct SLoadListCase {
    const char* name;
    const char* config;
    bool hasSection;
    // The seed survives only where the section is absent. A section of the wrong type still counts
    // as present: "modules": 5 returns true and leaves the list empty.
    TLoadList expected;
};

const SLoadListCase kCases[] = {
    {"no section", R"({"plugins": {"path": "/p", "list": [{"module": "a.so"}]}})", false, {{"kept", ""}}},
    {"two items, with and without config",
     R"({"modules": {"path": "/lib", "list": [{"module": "a.so", "config": "/etc/a.cfg"}, {"module": "b.so"}]}})",
     true,
     {{"/lib/a.so", "/etc/a.cfg"}, {"/lib/b.so", ""}}},
    {"elements of other shapes are skipped, later ones still read",
     R"({"modules": {"path": "/lib", "list": [{"module": 5}, "c.so", {"plugin": "p.so"}, {"module": "d.so", "config": 7}]}})",
     true,
     {{"/lib/d.so", ""}}},
    {"list is an object", R"({"modules": {"path": "/lib", "list": {"module": "a.so"}}})", true, {}},
    {"section is not an object", R"({"modules": 5})", true, {}},
    {"no path", R"({"modules": {"list": [{"module": "a.so"}]}})", true, {{"/a.so", ""}}},
};

TEST(LoadList, ReadsUsableElementsInOrder)
{
    Tarnweld::Testing::TemporaryDirectory directory;
    for (const auto& sample : kCases) {
        SCOPED_TRACE(sample.name);
        const auto path = (directory.Path() / "hub.cfg").string();
        {
            // The inner block closes the stream, so the text is on disk before Config opens the
            // path.
            std::ofstream file(path);
            file << sample.config;
        }
        const Tarnweld::Config config(path);
        TLoadList list = {{"kept", ""}};
        EXPECT_EQ(Tarnweld::Core::LoadList::Read(config, "modules", "module", list), sample.hasSection);
        EXPECT_EQ(list, sample.expected);
    }
}

}  // namespace
