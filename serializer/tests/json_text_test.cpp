#include <gtest/gtest.h>

#include <string>

#include "tarnweld/serializer/JsonText.h"

using Tarnweld::Serializer::FindNestingLimitOffset;
using Tarnweld::Serializer::kMaxJsonNestingDepth;

TEST(JsonText, NestingLimitOffsetSkipsStringsAndEscapes)
{
    const std::string open(kMaxJsonNestingDepth, '[');
    struct Case {
        std::string text;
        std::size_t expected;
    } cases[] = {
        {"", 0},
        {open, open.size()},
        {open + "{", open.size()},
        {open + "\"[\"", open.size() + 3},
        // An escaped quote does not end the string, so the bracket stays inside it.
        {open + "\"\\\"[\"", open.size() + 5},
        // An escaped backslash does end it, so the bracket after it counts.
        {open + "\"\\\\\"[", open.size() + 4},
        // Closing brackets free levels again, and stray ones do not go below zero.
        {"]]]" + open + "]" + "[", open.size() + 5},
        {"]]]" + open + "[", open.size() + 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, FindNestingLimitOffset(c.text.data(), c.text.size())) << c.text;
    }
}
