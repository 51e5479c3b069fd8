/*
 * Checks the parameter block format in both directions against one 49-byte fixture. The writer has
 * to produce it from a parameter list, the reader has to take it apart again, and the test builder
 * Build has to give the same bytes. The rejection cases rest on that last match: they describe a
 * block, spoil a field or the region length, build it and expect -1. The other tests cover erased
 * storage, the size limits and a list that must survive a failed read.
 */
#include <gtest/gtest.h>

#include "TestBlock.h"
#include "tarnweld/prod/Block.h"

using namespace Tarnweld::Prod;
using namespace ProdTest;

namespace {

const Bytes kMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

Bytes Golden()
{
    return ReadHexFixture(PROD_FIXTURES "/golden-block.hex");
}

// The list as --set builds it: "serial" first, then "mac", which lands in
// front.
ParamList GoldenList()
{
    ParamList list;
    // The line feed is part of the value: prod_param_set gets bytes and a count, and the golden
    // entry holds these four bytes.
    const std::string serial = "ABC\n";
    prod_param_set(list, "serial", reinterpret_cast<const uint8_t*>(serial.data()), serial.size());
    prod_param_set(list, "mac", kMac.data(), kMac.size());
    return list;
}

}  // namespace

TEST(ProdBlock, WriterProducesGoldenBytes)
{
    const Bytes golden = Golden();
    // 18 header bytes, then for each entry the name with its zero, the value and 5 bytes of
    // framing: 18 + (4 + 6 + 5) + (7 + 4 + 5) = 49.
    ASSERT_EQ(golden.size(), 49u);
    // Starts as zeros, so the 0xFF bytes checked below can only come from the writer, which fills
    // the region to its end.
    Bytes region(0x1000, 0);
    size_t size = 0;
    ASSERT_EQ(prod_block_write(region.data(), region.size(), GoldenList(), 0x5F5E1000u, &size), 0);
    ASSERT_EQ(size, golden.size());
    EXPECT_EQ(Bytes(region.begin(), region.begin() + size), golden);
    for (size_t i = size; i < region.size(); ++i)
        ASSERT_EQ(region[i], 0xFF) << "at " << i;
}

TEST(ProdBlock, TestBuilderMatchesGolden)
{
    RawBlock block;
    // Entries are given in stored order, mac first, which is also the order of GoldenList after
    // its two insertions at the front.
    block.entries = {Entry("mac", kMac), Entry("serial", ToBytes("ABC\n"))};
    block.writeTime = 0x5F5E1000u;
    EXPECT_EQ(Build(block), Golden());
}

TEST(ProdBlock, ReaderTakesGoldenBlock)
{
    Bytes region = Golden();
    // The bytes after the block look erased. The reader must stop at the size in the header and
    // not take them for entries.
    region.resize(0x200, 0xFF);
    std::vector<SBlockEntry> entries;
    uint32_t writeTime = 0;
    ASSERT_EQ(prod_block_parse(region.data(), region.size(), &entries, &writeTime), 0);
    EXPECT_EQ(writeTime, 0x5F5E1000u);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "mac");
    EXPECT_EQ(entries[0].value, kMac);
    EXPECT_EQ(entries[1].name, "serial");
    EXPECT_EQ(entries[1].value, ToBytes("ABC\n"));
}

TEST(ProdBlock, ErasedRegionIsEmptyValidBlock)
{
    Bytes region(0x100, 0xFF);
    // Both outputs start with leftovers, so the test also shows that the reader clears the list
    // and resets the time to 0.
    std::vector<SBlockEntry> entries{SBlockEntry{"stale", {1}}};
    uint32_t writeTime = 77;
    EXPECT_EQ(prod_block_parse(region.data(), region.size(), &entries, &writeTime), 0);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(writeTime, 0u);
}

// The null size pointer shows that this output is optional. One byte decides the result: 126 bytes
// are enough, 125 are not. An empty list still needs its 18-byte header, so 17 bytes fail too.
TEST(ProdBlock, WriterRefusesWhatDoesNotFit)
{
    ParamList list;
    Bytes value(100, 'v');
    prod_param_set(list, "a", value.data(), value.size());
    // 18 header bytes + name "a" (2) + value (100) + 6 is the writer's need.
    Bytes region(18 + 2 + 100 + 6);
    EXPECT_EQ(prod_block_write(region.data(), region.size(), list, 0, nullptr), 0);
    region.pop_back();
    EXPECT_EQ(prod_block_write(region.data(), region.size(), list, 0, nullptr), -1);
    EXPECT_EQ(prod_block_write(region.data(), 17, ParamList{}, 0, nullptr), -1);
}

// Holds the description of a block, not its bytes; the test builds it and then fits the region to
// regionLength.
struct InvalidCase {
    const char* name;
    RawBlock block;
    size_t regionLength;  // 0: the block's own length
};

class ProdBlockInvalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(ProdBlockInvalid, IsRejected)
{
    Bytes region = Build(GetParam().block);
    // Works both ways: 17 cuts an empty block one byte short of its header, while 0x800 adds
    // erased bytes behind the block.
    if (GetParam().regionLength)
        region.resize(GetParam().regionLength, 0xFF);
    std::vector<SBlockEntry> entries;
    EXPECT_EQ(prod_block_parse(region.data(), region.size(), &entries, nullptr), -1);
    EXPECT_EQ(prod_block_read(region.data(), region.size(), true, nullptr, nullptr), -1);
}

namespace {

RawBlock With(std::vector<RawEntry> entries)
{
    RawBlock block;
    block.entries = std::move(entries);
    return block;
}

// Takes the block by value, so the change stays in the copy. The plain function pointer accepts
// only lambdas without captures.
RawBlock Modified(RawBlock block, void (*change)(RawBlock&))
{
    change(block);
    return block;
}

RawEntry Changed(RawEntry entry, void (*change)(RawEntry&))
{
    change(entry);
    return entry;
}

// The valid entry that the cases start from. Changed works on a copy, so one case can't spoil the
// next.
const RawEntry kGood = Entry("serial", ToBytes("ABC\n"));

}  // namespace

// The names become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProdBlockInvalid,
    ::testing::Values(InvalidCase{"WrongMagic", Modified(With({kGood}), [](RawBlock& b) { b.magic = 0xD7317251u; }), 0},
                      InvalidCase{"WrongComplement",
                                  Modified(With({kGood}), [](RawBlock& b) { b.breakComplement = true; }), 0},
                      InvalidCase{"WrongChecksum", Modified(With({kGood}), [](RawBlock& b) { b.breakChecksum = true; }),
                                  0},
                      InvalidCase{"SizeBeyondRegion",
                                  Modified(With({kGood}), [](RawBlock& b) { b.sizeOverride = 0x1000; }), 0x800},
                      InvalidCase{"SizeBelowHeader", Modified(With({}), [](RawBlock& b) { b.sizeOverride = 6; }), 0x40},
                      InvalidCase{"RegionTooShortForHeader", With({}), 17},
                      InvalidCase{"NameLengthOne", With({Changed(kGood, [](RawEntry& e) { e.nameField = {0}; })}), 0},
                      InvalidCase{"NameLengthZero", With({Changed(kGood, [](RawEntry& e) { e.nameField = {}; })}), 0},
                      InvalidCase{"NameWithoutTerminator",
                                  With({Changed(kGood, [](RawEntry& e) { e.nameField = ToBytes("abcd"); })}), 0},
                      InvalidCase{"NameFieldOver17",
                                  With({Changed(kGood,
                                                [](RawEntry& e) {
                                                    // 17 characters and the zero make a field of 18
                                                    // bytes, one more than allowed; 16 characters and
                                                    // the zero still pass in ValueBoundsAcceptedAtLimit.
                                                    e.nameField = ToBytes("12345678901234567");
                                                    e.nameField.push_back(0);
                                                })}),
                                  0},
                      InvalidCase{"ValueOver32768",
                                  With({Changed(kGood, [](RawEntry& e) { e.value.assign(0x8001, 'x'); })}), 0},
                      InvalidCase{"ValueRunsPastBlock", With({Changed(kGood, [](RawEntry& e) { e.valueLength = 5; })}),
                                  0x100},
                      InvalidCase{"NameRunsPastBlock",
                                  With({Changed(kGood,
                                                [](RawEntry& e) {
                                                    // The length claims 17 bytes but only 3 follow. The
                                                    // region is padded to 0x100, so a check against the
                                                    // region's end alone would not stop the read; the
                                                    // block's own size has to.
                                                    e.nameLength = 17;
                                                    e.nameField.resize(3);
                                                    e.value.clear();
                                                })}),
                                  0x100},
                      InvalidCase{"WrongStartTag", With({Changed(kGood, [](RawEntry& e) { e.startTag = 0xA9; })}), 0},
                      InvalidCase{"WrongEndTag", With({kGood, Changed(kGood, [](RawEntry& e) { e.endTag = 0xFF; })}),
                                  0},
                      InvalidCase{"TrailingByteAfterEntries",
                                  Modified(With({kGood}), [](RawBlock& b) { b.trailer = {0xA8}; }), 0x100}),
    [](const ::testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.name); });

TEST(ProdBlock, BrokenLaterEntryLeavesListUntouched)
{
    // The first entry is valid and only the second is broken. A reader that stored entries while
    // still parsing would leave "serial" in the list, so the whole block has to be checked before
    // the list changes.
    RawBlock block = With({kGood, Changed(kGood, [](RawEntry& e) { e.endTag = 0; })});
    Bytes region = Build(block);
    ParamList list;
    const uint8_t keep = 1;
    prod_param_set(list, "keep", &keep, 1);
    EXPECT_EQ(prod_block_read(region.data(), region.size(), false, &list, nullptr), -1);
    ASSERT_EQ(std::distance(list.begin(), list.end()), 1);
    EXPECT_EQ(list.front().name, "keep");
}

TEST(ProdBlock, ValueBoundsAcceptedAtLimit)
{
    // Longest name and longest value in one block: both are valid.
    RawBlock block = With({Entry("1234567890123456", Bytes(0x8000, 0x5A))});
    Bytes region = Build(block);
    std::vector<SBlockEntry> entries;
    ASSERT_EQ(prod_block_parse(region.data(), region.size(), &entries, nullptr), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "1234567890123456");
    EXPECT_EQ(entries[0].value.size(), 0x8000u);
}
