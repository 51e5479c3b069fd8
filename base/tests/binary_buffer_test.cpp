/*
 * Checks the byte format and the read rules of BinaryBuffer. An item is a tag byte followed by its
 * value in host byte order; strings and nested buffers have a 32-bit length between the two.
 * ItemCases() pairs a write with its expected bytes and a matching read, and the first three tests
 * run over that table: writing, reading with wrong and right getters, and reading cut copies.
 * AllGetters() adds one getter per tag, each expecting the neutral value that a failed read gives.
 * The remaining tests cover oversized lengths, peeking, skipping, nesting and operations on the
 * whole buffer.
 */
#include "tarnweld/base/BinaryBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using Tarnweld::BinaryBuffer;

namespace {

// Looks at the byte of a 16-bit 1 that has the lowest address: it is 00 on a big-endian host and
// 01 on a little-endian one.
bool HostIsBigEndian()
{
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 0;
}

// "05 00 50 56 31" -> bytes.
std::string Hex(const std::string& text)
{
    std::string bytes;
    // The condition amounts to i < text.size(). A pair of digits is read at i, and the extra ++i
    // together with the loop's own step moves past both: in "05 00", i = 0 reads 05, i = 2 is the
    // space and i = 3 reads 00.
    for (std::size_t i = 0; i + 1 < text.size() + 1; ++i) {
        if (text[i] == ' ') {
            continue;
        }
        bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
        ++i;
    }
    return bytes;
}

// A number field given in big-endian order (as on the target); on a
// little-endian host the buffer holds the same bytes reversed.
std::string Number(const std::string& bigEndianHex)
{
    std::string bytes = Hex(bigEndianHex);
    // The whole string is reversed as one number, so each field needs its own call. "00 00 00 03"
    // becomes 03 00 00 00 on a little-endian host.
    if (!HostIsBigEndian()) {
        std::reverse(bytes.begin(), bytes.end());
    }
    return bytes;
}

std::string Bytes(const BinaryBuffer& buffer)
{
    // The conversion gives the whole content, including items already read, so comparisons do not
    // depend on the read position.
    return static_cast<std::string>(buffer);
}

// One row of the item table. The expected bytes serve twice: as the output that write must produce
// and as the input that readBack must understand, so the two directions are checked separately.
struct ItemCase {
    const char* name;
    unsigned char tag;
    std::function<void(BinaryBuffer&)> write;
    std::string expected;
    std::function<void(BinaryBuffer&)> readBack;  // reads with advance and checks the value
};

std::vector<ItemCase> ItemCases()
{
    // Holds the two bytes 03 07, hence the length of 2 in the nested row. That row's lambda
    // captures a copy, because the returned table outlives this local.
    BinaryBuffer inner;
    inner.Append(static_cast<unsigned char>(7));
    return {
        {"uint32_magic", 5, [](BinaryBuffer& b) { b.Append(0x00505631u); }, Hex("05") + Number("00 50 56 31"),
         [](BinaryBuffer& b) { EXPECT_EQ(b.GetUint32(true), 0x00505631u); }},
        {"string_abc", 2, [](BinaryBuffer& b) { b.Append("abc"); }, Hex("02") + Number("00 00 00 03") + "abc",
         [](BinaryBuffer& b) { EXPECT_EQ(b.GetString(true), "abc"); }},
        {"string_empty", 2, [](BinaryBuffer& b) { b.Append(std::string()); }, Hex("02") + Number("00 00 00 00"),
         [](BinaryBuffer& b) { EXPECT_EQ(b.GetString(true), ""); }},
        {"string_with_zero", 2, [](BinaryBuffer& b) { b.Append("a\0b", 3u); },
         Hex("02") + Number("00 00 00 03") + Hex("61 00 62"),
         [](BinaryBuffer& b) { EXPECT_EQ(b.GetString(true), std::string("a\0b", 3)); }},
        {"bool_true", 11, [](BinaryBuffer& b) { b.Append(true); }, Hex("0B 01"),
         [](BinaryBuffer& b) { EXPECT_TRUE(b.GetBool(true)); }},
        {"bool_false", 11, [](BinaryBuffer& b) { b.Append(false); }, Hex("0B 00"),
         [](BinaryBuffer& b) { EXPECT_FALSE(b.GetBool(true)); }},
        {"uint8", 3, [](BinaryBuffer& b) { b.Append(static_cast<unsigned char>(0xAB)); }, Hex("03 AB"),
         [](BinaryBuffer& b) { EXPECT_EQ(b.GetUint8(true), 0xAB); }},
        {"uint16", 4, [](BinaryBuffer& b) { b.Append(static_cast<unsigned short>(0x1234)); },
         Hex("04") + Number("12 34"), [](BinaryBuffer& b) { EXPECT_EQ(b.GetUint16(true), 0x1234); }},
        {"uint64", 6, [](BinaryBuffer& b) { b.Append(0x0102030405060708ull); },
         Hex("06") + Number("01 02 03 04 05 06 07 08"),
         [](BinaryBuffer& b) { EXPECT_EQ(b.GetUint64(true), 0x0102030405060708ull); }},
        {"int8", 7, [](BinaryBuffer& b) { b.Append(static_cast<signed char>(-2)); }, Hex("07 FE"),
         [](BinaryBuffer& b) { EXPECT_EQ(b.GetInt8(true), -2); }},
        {"int16", 8, [](BinaryBuffer& b) { b.Append(static_cast<short>(-2)); }, Hex("08") + Number("FF FE"),
         [](BinaryBuffer& b) { EXPECT_EQ(b.GetInt16(true), -2); }},
        {"int32", 9, [](BinaryBuffer& b) { b.Append(-2); }, Hex("09") + Number("FF FF FF FE"),
         [](BinaryBuffer& b) { EXPECT_EQ(b.GetInt32(true), -2); }},
        {"int64", 10, [](BinaryBuffer& b) { b.Append(-2ll); }, Hex("0A") + Number("FF FF FF FF FF FF FF FE"),
         [](BinaryBuffer& b) { EXPECT_EQ(b.GetInt64(true), -2); }},
        {"float", 12, [](BinaryBuffer& b) { b.Append(1.5f); }, Hex("0C") + Number("3F C0 00 00"),
         [](BinaryBuffer& b) { EXPECT_EQ(b.GetFloat(true), 1.5f); }},
        {"double", 13, [](BinaryBuffer& b) { b.Append(-1.5); }, Hex("0D") + Number("BF F8 00 00 00 00 00 00"),
         [](BinaryBuffer& b) { EXPECT_EQ(b.GetDouble(true), -1.5); }},
        {"nested", 1, [inner](BinaryBuffer& b) { b.Append(inner); }, Hex("01") + Number("00 00 00 02") + Hex("03 07"),
         [](BinaryBuffer& b) {
             // The extracted buffer has a read position of its own, starting at 0 whatever the
             // position in the outer one.
             BinaryBuffer n = b.GetNestedBuffer(true);
             EXPECT_EQ(Bytes(n), Hex("03 07"));
             EXPECT_EQ(n.GetOffset(), 0u);
             EXPECT_EQ(n.GetUint8(true), 7);
         }},
    };
}

// Every getter, indexed by the tag it reads, each with advance set.
const std::vector<std::pair<unsigned char, std::function<void(BinaryBuffer&)>>>& AllGetters()
{
    // The expectations sit inside the lambdas, so calling a getter also checks that it returned
    // zero, false or empty. Use these only where the read has to fail.
    static const std::vector<std::pair<unsigned char, std::function<void(BinaryBuffer&)>>> getters = {
        {1, [](BinaryBuffer& b) { EXPECT_TRUE(b.GetNestedBuffer(true).IsEmpty()); }},
        {2, [](BinaryBuffer& b) { EXPECT_EQ(b.GetString(true), ""); }},
        {3, [](BinaryBuffer& b) { EXPECT_EQ(b.GetUint8(true), 0); }},
        {4, [](BinaryBuffer& b) { EXPECT_EQ(b.GetUint16(true), 0); }},
        {5, [](BinaryBuffer& b) { EXPECT_EQ(b.GetUint32(true), 0u); }},
        {6, [](BinaryBuffer& b) { EXPECT_EQ(b.GetUint64(true), 0u); }},
        {7, [](BinaryBuffer& b) { EXPECT_EQ(b.GetInt8(true), 0); }},
        {8, [](BinaryBuffer& b) { EXPECT_EQ(b.GetInt16(true), 0); }},
        {9, [](BinaryBuffer& b) { EXPECT_EQ(b.GetInt32(true), 0); }},
        {10, [](BinaryBuffer& b) { EXPECT_EQ(b.GetInt64(true), 0); }},
        {11, [](BinaryBuffer& b) { EXPECT_FALSE(b.GetBool(true)); }},
        {12, [](BinaryBuffer& b) { EXPECT_EQ(b.GetFloat(true), 0.0f); }},
        {13, [](BinaryBuffer& b) { EXPECT_EQ(b.GetDouble(true), 0.0); }},
    };
    return getters;
}

}  // namespace

TEST(BinaryBuffer, ItemsHaveExactHostOrderBytes)
{
    for (const ItemCase& item : ItemCases()) {
        SCOPED_TRACE(item.name);
        BinaryBuffer buffer(16);
        item.write(buffer);
        EXPECT_EQ(Bytes(buffer), item.expected);
        EXPECT_EQ(buffer.GetOffset(), 0u);
        // 16 bytes were asked for, but the capacity may not come out below kDefaultCapacity.
        EXPECT_GE(buffer.GetCapacity(), BinaryBuffer::kDefaultCapacity);
    }
}

TEST(BinaryBuffer, ItemsReadBackOnlyWithTheirOwnGetter)
{
    for (const ItemCase& item : ItemCases()) {
        SCOPED_TRACE(item.name);
        // Built from the expected bytes and not through Append(), so a mistake made alike in
        // writing and reading cannot cancel itself out.
        BinaryBuffer buffer(item.expected);
        for (const auto& getter : AllGetters()) {
            // The item's own getter is left out because it would succeed and move on. A getter for
            // another tag must leave the position at 0, or the later readBack would start in the
            // wrong place.
            if (getter.first != item.tag) {
                getter.second(buffer);
                EXPECT_EQ(buffer.GetOffset(), 0u) << "getter for tag " << int(getter.first);
            }
        }
        item.readBack(buffer);
        EXPECT_TRUE(buffer.IsEnd());
        // At the end every getter yields its neutral value.
        for (const auto& getter : AllGetters()) {
            getter.second(buffer);
        }
        EXPECT_TRUE(buffer.IsEnd());
    }
}

TEST(BinaryBuffer, TruncatedItemsReadAsAbsentAndAreNotSkipped)
{
    for (const ItemCase& item : ItemCases()) {
        // Runs from the tag alone up to one byte short of the full item. A uint16 item has 3
        // bytes, so it is cut to 1 and to 2.
        for (std::size_t length = 1; length < item.expected.size(); ++length) {
            SCOPED_TRACE(std::string(item.name) + " cut to " + std::to_string(length));
            BinaryBuffer buffer(item.expected.substr(0, length));
            // Here the item's own getter is included: with the tag right but the value incomplete,
            // it must still return the neutral value and consume nothing.
            for (const auto& getter : AllGetters()) {
                getter.second(buffer);
                EXPECT_EQ(buffer.GetOffset(), 0u);
            }
            EXPECT_EQ(buffer.SkipNextItem(1), 0);
            EXPECT_EQ(buffer.GetOffset(), 0u);
        }
    }
}

TEST(BinaryBuffer, HugeDeclaredLengthReadsAsAbsent)
{
    for (const char* tag : {"01", "02"}) {
        // FF FF FF FF reads the same in both byte orders, so Number() is not needed. The item
        // claims 4294967295 bytes while 3 follow; adding such a length to a 32-bit position would
        // wrap round to a small number.
        BinaryBuffer buffer(Hex(tag) + Hex("FF FF FF FF") + "abc");
        EXPECT_EQ(buffer.GetString(true), "");
        EXPECT_TRUE(buffer.GetNestedBuffer(true).IsEmpty());
        EXPECT_EQ(buffer.SkipNextItem(5), 0);
        EXPECT_EQ(buffer.GetOffset(), 0u);
    }
}

TEST(BinaryBuffer, BoolIsTrueOnlyForValueOne)
{
    // A stored 2 reads as false but is still a complete item: the first call consumes it, which
    // lets the second reach 0B 01.
    BinaryBuffer buffer(Hex("0B 02 0B 01"));
    EXPECT_FALSE(buffer.GetBool(true));
    EXPECT_TRUE(buffer.GetBool(true));
    EXPECT_TRUE(buffer.IsEnd());
}

TEST(BinaryBuffer, PeekDoesNotMoveAndMixedSequenceReadsInOrder)
{
    BinaryBuffer buffer;
    buffer.Append("first");
    buffer.Append(42);
    buffer.Append(true);
    // The string is at the front, so this read fails with 0 and leaves it there for the calls
    // below.
    EXPECT_EQ(buffer.GetUint32(true), 0u);
    EXPECT_EQ(buffer.GetString(false), "first");
    EXPECT_EQ(buffer.GetString(false), "first");
    EXPECT_EQ(buffer.GetString(true), "first");
    EXPECT_EQ(buffer.GetInt32(false), 42);
    EXPECT_EQ(buffer.GetInt32(true), 42);
    EXPECT_TRUE(buffer.GetBool(true));
    EXPECT_TRUE(buffer.IsEnd());
    // Reading only moves the position and removes nothing, so the first item can be read again
    // after a rewind.
    buffer.ResetGetOffset();
    EXPECT_EQ(buffer.GetString(true), "first");
}

TEST(BinaryBuffer, SkipNextItemWalksKnownAndUnknownItems)
{
    // Gives the number of items asked for, the number SkipNextItem() must report and the position
    // it must stop at.
    struct Case {
        std::string content;
        int count;
        int skipped;
        std::size_t offset;
    } cases[] = {
        {Hex("0B 01"), 3, 1, 2},
        {Hex("0B 01"), 0, 0, 0},
        {Hex("0B 01"), -1, 0, 0},
        {Hex("00 0E FF 03 07"), 4, 4, 5},                                // unknown tags are one byte each
        {Hex("02") + Number("00 00 00 01") + "x" + Hex("0D"), 5, 1, 6},  // truncated double stops the walk
        {Hex("01") + Number("00 00 00 00") + Hex("04 00 01"), 2, 2, 8},
    };
    // In the fifth row the string takes 1 + 4 + 1 = 6 bytes and the lone 0D has no value, so one
    // item is skipped and the position stays at 6. In the last row an empty nested buffer takes 5
    // bytes and a uint16 takes 3, which gives 8.
    for (const Case& c : cases) {
        BinaryBuffer buffer(c.content);
        EXPECT_EQ(buffer.SkipNextItem(c.count), c.skipped);
        EXPECT_EQ(buffer.GetOffset(), c.offset);
    }
}

TEST(BinaryBuffer, NestedBufferRoundTripsWholeContent)
{
    BinaryBuffer payload;
    payload.Append("id");
    payload.Append(7ull);
    payload.GetString(true);  // the read position plays no part in nesting

    BinaryBuffer outer;
    outer.Append(payload);
    outer.Append(payload);
    BinaryBuffer first = outer.GetNestedBuffer(true);
    BinaryBuffer second = outer.GetNestedBuffer(true);
    EXPECT_EQ(Bytes(first), Bytes(payload));
    EXPECT_EQ(Bytes(second), Bytes(payload));
    EXPECT_TRUE(outer.IsEnd());
    EXPECT_EQ(first.GetCapacity(), BinaryBuffer::kDefaultCapacity);

    outer.Append(outer);  // nesting a buffer into itself copies its old content
    outer.ResetGetOffset();
    // Steps over the two payload items to reach the copy of the buffer itself.
    outer.SkipNextItem(2);
    // Nesting adds 5 bytes, a tag and a 4-byte length. The payload is 7 bytes for "id" plus 9 for
    // the 64-bit number, 16 in all, so the old content was 2 * (5 + 16) = 42 bytes.
    EXPECT_EQ(outer.GetNestedBuffer(true).GetBufferSize(), 2 * (5 + payload.GetBufferSize()));
}

TEST(BinaryBuffer, WholeBufferOperations)
{
    BinaryBuffer buffer(4);
    EXPECT_TRUE(buffer.IsEmpty());
    EXPECT_TRUE(buffer.IsEnd());
    buffer.Append(static_cast<unsigned char>(1));
    EXPECT_EQ(buffer.GetCapacity(), BinaryBuffer::kDefaultCapacity);

    BinaryBuffer other;
    other.Append(static_cast<unsigned char>(2));
    // Moves the position to 2, so that the checks below can show that CopyData() appends the other
    // buffer's items as they are, without a nested header, and leaves the position alone.
    buffer.GetUint8(true);
    buffer.CopyData(other);
    EXPECT_EQ(Bytes(buffer), Hex("03 01 03 02"));
    EXPECT_EQ(buffer.GetOffset(), 2u);

    // Assigning a string replaces the content and rewinds; without the rewind the position of 2
    // would already be at the end of these two bytes.
    buffer = std::string("\x03\x09", 2);
    EXPECT_EQ(buffer.GetOffset(), 0u);
    EXPECT_EQ(buffer.GetUint8(true), 9);

    const std::size_t capacity = buffer.GetCapacity();
    buffer.ResetBuffer();
    EXPECT_TRUE(buffer.IsEmpty());
    EXPECT_EQ(buffer.GetOffset(), 0u);
    EXPECT_EQ(buffer.GetCapacity(), capacity);

    BinaryBuffer big(1);
    // Forces growth far past the requested size: 1000 characters plus 5 bytes of tag and length
    // need 1005.
    big.Append(std::string(1000, 'x').c_str(), 1000u);
    EXPECT_GE(big.GetCapacity(), 1005u);
    EXPECT_EQ(big.GetString(true).size(), 1000u);
}
