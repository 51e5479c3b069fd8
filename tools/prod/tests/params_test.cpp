/*
 * Tests the in-memory parameter list directly: where new and replaced entries end up, what
 * deletion returns, and which name and value sizes are refused without changing the list.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarnweld/prod/Params.h"

using namespace Tarnweld::Prod;

namespace {

int Set(ParamList& list, const std::string& name, const std::string& value)
{
    return prod_param_set(list, name, reinterpret_cast<const uint8_t*>(value.data()), value.size());
}

std::string Names(const ParamList& list)
{
    std::string names;
    for (const SParam& param : list)
        names += param.name + " ";
    return names;
}

}  // namespace

TEST(ProdParams, NewNamesGoFirstAndReplacementKeepsPlace)
{
    ParamList list;
    ASSERT_EQ(Set(list, "a", "1"), 0);
    ASSERT_EQ(Set(list, "b", "2"), 0);
    ASSERT_EQ(Set(list, "c", "3"), 0);
    // Replacing "b" must not move it to the front as a new name would, so the order stays c, b, a.
    ASSERT_EQ(Set(list, "b", "22"), 0);
    EXPECT_EQ(Names(list), "c b a ");
    EXPECT_EQ(prod_param_find(list, "b")->data.size(), 2u);
    ASSERT_EQ(prod_param_delete(list, "b"), 0);
    EXPECT_EQ(Names(list), "c a ");
    EXPECT_EQ(prod_param_delete(list, "b"), -1);
    ASSERT_EQ(prod_param_delete(list, "a"), 0);
    ASSERT_EQ(prod_param_delete(list, "c"), 0);
    EXPECT_TRUE(list.empty());
}

TEST(ProdParams, SizeLimits)
{
    struct Case {
        std::string name;
        size_t length;
        int expected;
    };
    // Names may have 1 to 16 characters and values 1 to 0x8000 bytes; each limit is tried on both
    // sides.
    const Case cases[] = {
        {"1234567890123456", 1, 0}, {"12345678901234567", 1, -1}, {"", 1, -1}, {"v", 0, -1}, {"v", 0x8000, 0},
        {"v", 0x8001, -1},
    };
    for (const Case& c : cases) {
        ParamList list;
        const std::string value(c.length, 'x');
        EXPECT_EQ(Set(list, c.name, value), c.expected) << c.name << " " << c.length;
        EXPECT_EQ(list.empty(), c.expected != 0);
    }
}
