// The reader's recent reads: each read taken once, also those that a later
// read replaced before the device was fetched.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnweld/tna/ReaderReads.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {
namespace {

std::vector<std::string> Taken(ReaderReads& reads, const std::string& text, std::uint64_t* missed = nullptr)
{
    std::string error;
    const auto parsed = ReaderReads::Parse(text, error);
    EXPECT_TRUE(parsed.has_value()) << error;
    std::uint64_t lost = 0;
    std::vector<std::string> taken;
    for (const auto& punch : reads.Take(parsed.value_or(std::vector<ReaderReads::SRead>{}), lost)) {
        taken.push_back(punch.GetTagId() + "@" + std::to_string(punch.GetTimestamp()));
    }
    if (missed != nullptr) {
        *missed = lost;
    }
    return taken;
}

TEST(TnaReaderReads, EveryReadIsTakenOnceHoweverLateTheDeviceIsFetched)
{
    ReaderReads reads;
    EXPECT_EQ(Taken(reads, "1:100:04A1"), (std::vector<std::string>{"04A1@100"}));
    // Two reads before the next fetch: both taken, in order.
    EXPECT_EQ(Taken(reads, "1:100:04A1;2:101:04B2;3:101:04C3"), (std::vector<std::string>{"04B2@101", "04C3@101"}));
    // The same device fetched again: nothing new.
    EXPECT_TRUE(Taken(reads, "1:100:04A1;2:101:04B2;3:101:04C3").empty());
    // Older entries fell out of the list; those not taken are counted.
    std::uint64_t missed = 0;
    EXPECT_EQ(Taken(reads, "6:110:04D4;7:111:04E5", &missed), (std::vector<std::string>{"04D4@110", "04E5@111"}));
    EXPECT_EQ(missed, 2u);
    // The reader module started again: its count starts again.
    EXPECT_EQ(Taken(reads, "1:200:04F6", &missed), (std::vector<std::string>{"04F6@200"}));
    EXPECT_EQ(missed, 0u);
}

TEST(TnaReaderReads, TextsNotOfTheFormAreRefused)
{
    for (const char* text : {"1:100", "x:100:04A1", "1:100:4A1", "1:100:04G1", "2:100:04A1;1:100:04B2", "1:-5:04A1",
                             "1::04A1", "99999999999999999999999:1:04"}) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(ReaderReads::Parse(text, error).has_value());
        EXPECT_FALSE(error.empty());
    }
    std::string error;
    const auto empty = ReaderReads::Parse("", error);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
