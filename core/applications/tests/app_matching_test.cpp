/*
 * Puts each row's patterns into a matcher, checks its id against the expected result, then clears
 * the patterns and expects the same id to match nothing.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tarnweld/core/AppDeviceMatching.h"

using namespace Tarnweld;

TEST(AppDeviceMatching, WholeIdsMatchAnyPatternInOrder)
{
    // Without patterns no id matches. "lamp-x" fails both of its patterns, one for the missing
    // digit and one for the prefix, while ".*" accepts even the empty id.
    const struct {
        std::vector<const char*> patterns;
        const char* id;
        bool matches;
    } cases[] = {
        {{}, "door-1", false},
        {{"door-.*"}, "door-1", true},
        {{"door"}, "door-1", false},  // a search would find it; ids match whole
        {{"door-.*"}, "my-door-1", false},
        {{"lamp-[0-9]+", "door-.*"}, "door-7", true},
        {{"lamp-[0-9]+", "door-.*"}, "lamp-x", false},
        {{".*"}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        AppDeviceMatching matching;
        for (const char* pattern : c.patterns) {
            matching.AddDeviceMatchPattern(std::regex(pattern));
        }
        EXPECT_EQ(matching.MatchDeviceId(c.id), c.matches);
        matching.ClearDeviceMatchingPatterns();
        EXPECT_FALSE(matching.MatchDeviceId(c.id));
    }
}
