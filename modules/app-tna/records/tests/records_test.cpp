/*
 * Checks the text forms of punches and tag lists, and the splitting beneath them, mostly with
 * tables of inputs and expected results. SCOPED_TRACE names the row in a failure message, since
 * all rows of a table run through the same lines. Where a test reads into an object that already
 * has content, it shows that a good read replaces the content or that a failed one leaves it
 * alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnweld/tna/Fields.h"
#include "tarnweld/tna/TagPunch.h"
#include "tarnweld/tna/TagsList.h"

using namespace Tarnweld::Applications::TNA;

namespace {

TEST(TnaSplitFields, SplitsAtSemicolons)
{
    struct SCase {
        std::string text;
        std::vector<std::string> fields;
    };
    // The last row needs explicit lengths, because a plain literal would end at the NUL; it shows
    // that a NUL is split like any other character.
    const SCase cases[] = {
        {"", {}},
        {";", {""}},
        {"A", {"A"}},
        {"A;B", {"A", "B"}},
        {"A;B;", {"A", "B"}},
        {"A;;B", {"A", "", "B"}},
        {";A", {"", "A"}},
        {"A;;", {"A", ""}},
        {";;", {"", ""}},
        {std::string("A\0B;C", 5), {std::string("A\0B", 3), "C"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        EXPECT_EQ(SplitFields(c.text), c.fields);
    }
}

TEST(TnaTagPunch, IdentifierIsUpperCaseHexOfEveryByte)
{
    struct SCase {
        std::vector<std::uint8_t> uid;
        std::string id;
    };
    // These rows catch lost leading zeros and swapped halves, as with 0x0F against 0xF0. An empty
    // UID gives an empty identifier.
    const SCase cases[] = {
        {{0x04, 0xA1, 0xB2}, "04A1B2"},
        {{0x00}, "00"},
        {{0xFF, 0x0F, 0xF0, 0x10}, "FF0FF010"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(TagPunch(7, c.uid).GetTagId(), c.id);
    }
}

TEST(TnaTagPunch, SerialisesAndReadsBack)
{
    const TagPunch punch(1700000000, {0x04, 0xA1, 0xB2});
    // Compared with literal text too, since a change made alike in writing and reading would still
    // pass a round trip.
    EXPECT_EQ(punch.Serialize(), "TNA_TP;1700000000;04A1B2");
    EXPECT_EQ(punch.ToString(), "id: 04A1B2 timestamp: 1700000000 valid: 1");

    TagPunch read;
    read.Deserialize(punch.Serialize());
    EXPECT_EQ(read.GetTimestamp(), 1700000000u);
    EXPECT_EQ(read.GetTagId(), "04A1B2");
    EXPECT_EQ(read.GetPrefix(), "TNA_TP");

    // The largest timestamp the stored form can carry back.
    const std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
    TagPunch big;
    big.Deserialize(TagPunch(largest, {0x01}).Serialize());
    EXPECT_EQ(big.GetTimestamp(), largest);
}

// Punch stands for TagPunchException; the last two are the errors that std::stoll throws.
enum class EOutcome { Ok, Punch, InvalidArgument, OutOfRange };

TEST(TnaTagPunch, DeserialiseCases)
{
    struct SCase {
        std::string text;
        EOutcome outcome;
        std::uint64_t timestamp;  // Ok only
        // For Ok the identifier, for Punch the message after its "[ EXCEPTION ] TagPunch: " lead;
        // not compared for the standard errors.
        std::string idOrMessage;
    };
    const std::string kCount = "Unable to decode backup data.";
    const std::string kPrefix = "Unable to decode backup data - bad prefix.";
    // The number ends at the first character that is no digit, so "12abc" gives 12, while a field
    // without digits is an invalid argument. 9223372036854775808 is one above the signed 64-bit
    // range and -9223372036854775809 one below it, so both are out of range.
    const SCase cases[] = {
        {"TNA_TP;1700000000;04A1B2", EOutcome::Ok, 1700000000, "04A1B2"},
        {"TNA_TP;1700000000;04A1B2;", EOutcome::Ok, 1700000000, "04A1B2"},
        {"TNA_TP;12abc;04A1B2", EOutcome::Ok, 12, "04A1B2"},
        {"TNA_TP; \t+42;X", EOutcome::Ok, 42, "X"},
        {"TNA_TP;-1;X", EOutcome::Ok, std::numeric_limits<std::uint64_t>::max(), "X"},
        {"TNA_TP;0;", EOutcome::Punch, 0, kCount},  // the trailing ";" starts no field
        {"TNA_TP;1;;", EOutcome::Ok, 1, ""},
        {"TNA_TP;1700000000;", EOutcome::Punch, 0, kCount},
        {"TNA_TP;1;A;B", EOutcome::Punch, 0, kCount},
        {"", EOutcome::Punch, 0, kCount},
        {"TNA_TP", EOutcome::Punch, 0, kCount},
        {"TNA_XX;1;04A1B2", EOutcome::Punch, 0, kPrefix},
        {"TNA_T;1;04A1B2", EOutcome::Punch, 0, kPrefix},
        {"TNA_TPX;1;04A1B2", EOutcome::Punch, 0, kPrefix},
        {"tna_tp;1;04A1B2", EOutcome::Punch, 0, kPrefix},
        {";1;04A1B2", EOutcome::Punch, 0, kPrefix},
        {"TNA_TP;abc;04A1B2", EOutcome::InvalidArgument, 0, ""},
        {"TNA_TP;;04A1B2", EOutcome::InvalidArgument, 0, ""},
        {"TNA_TP;-;04A1B2", EOutcome::InvalidArgument, 0, ""},
        {"TNA_TP;9223372036854775808;04A1B2", EOutcome::OutOfRange, 0, ""},
        {"TNA_TP;-9223372036854775809;04A1B2", EOutcome::OutOfRange, 0, ""},
        {"TNA_TP;99999999999999999999999;04A1B2", EOutcome::OutOfRange, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        // Neither 5 nor "AB" is expected by a row, so the checks after the switch can tell an
        // untouched punch from one that was written.
        TagPunch punch(5, {0xAB});
        switch (c.outcome) {
        case EOutcome::Ok:
            ASSERT_NO_THROW(punch.Deserialize(c.text));
            EXPECT_EQ(punch.GetTimestamp(), c.timestamp);
            EXPECT_EQ(punch.GetTagId(), c.idOrMessage);
            break;
        case EOutcome::Punch:
            // EXPECT_THROW cannot compare the message, hence the try block; ADD_FAILURE reports a
            // text that was accepted.
            try {
                punch.Deserialize(c.text);
                ADD_FAILURE() << "no exception";
            } catch (const TagPunchException& error) {
                EXPECT_EQ(std::string(error.what()), "[ EXCEPTION ] TagPunch: " + c.idOrMessage);
            }
            break;
        case EOutcome::InvalidArgument:
            EXPECT_THROW(punch.Deserialize(c.text), std::invalid_argument);
            break;
        case EOutcome::OutOfRange:
            EXPECT_THROW(punch.Deserialize(c.text), std::out_of_range);
            break;
        }
        if (c.outcome != EOutcome::Ok) {
            // A failed read leaves the punch as it was.
            EXPECT_EQ(punch.GetTimestamp(), 5u);
            EXPECT_EQ(punch.GetTagId(), "AB");
        }
    }
}

// A zero timestamp or an empty identifier is enough to make a punch invalid. The UID {0x00}
// passes, because its identifier is the text "00" and not empty.
TEST(TnaTagPunch, Validity)
{
    EXPECT_FALSE(TagPunch().IsValid());
    EXPECT_FALSE(TagPunch(0, {0x01}).IsValid());
    EXPECT_FALSE(TagPunch(1, {}).IsValid());
    EXPECT_TRUE(TagPunch(1, {0x00}).IsValid());
    EXPECT_EQ(TagPunch(0, {0x01}).ToString(), "id: 01 timestamp: 0 valid: 0");

    // Copies carry both fields and keep the prefix.
    const TagPunch original(9, {0x0A});
    TagPunch assigned;
    assigned = original;
    EXPECT_EQ(TagPunch(original).Serialize(), "TNA_TP;9;0A");
    EXPECT_EQ(assigned.Serialize(), "TNA_TP;9;0A");
}

TEST(TnaTagsList, SerialisesAndReadsBack)
{
    struct SCase {
        std::vector<std::string> tags;
        std::string text;
    };
    const SCase cases[] = {
        {{}, ""},
        {{"A", "B"}, "A;B;"},
        {{"04A1B2", "0A0B0C0D"}, "04A1B2;0A0B0C0D;"},
        {{"A", "", "B"}, "A;;B;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TagsList(c.tags).Serialize(), c.text);
        // Starts with a tag of its own, so a read that appended instead of replacing would fail,
        // even for the empty text.
        TagsList read({"old"});
        read.Deserialize(c.text);
        EXPECT_EQ(read.GetTags(), c.tags);
    }

    // Serialize would end this text with ";", but the reading gives the same three tags without
    // it.
    TagsList read({"old"});
    read.Deserialize("A;;B");
    EXPECT_EQ(read.GetTags(), (std::vector<std::string>{"A", "", "B"}));
}

}  // namespace
