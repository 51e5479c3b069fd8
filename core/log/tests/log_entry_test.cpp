/*
 * Pins the level table, the byte layout of a log entry in a protocol message, and its two text
 * forms. The helpers assemble items by hand from a tag byte and raw values, so reader and writer
 * are checked against bytes that the entry code did not produce. MessageOf sets such items behind
 * a header and steps over it, leaving the reader at the first item. The round trip mixes entries
 * with foreign items, while the malformed cases check which fields survive and where the reader
 * stops.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "LogTestSupport.h"
#include "tarnweld/base/BinaryBuffer.h"
#include "tarnweld/core/LogEntry.h"
#include "tarnweld/core/LogLevel.h"
#include "tarnweld/ipc/ProtocolV1.h"

using Tarnweld::BinaryBuffer;
using Tarnweld::Log::LogEntry;
using Tarnweld::Log::LogLevel;
using Tarnweld::Protocols::ProtocolV1;
using TarnweldTest::HostBytes;

namespace {

// Tag 2, a four-byte length, then the text without a terminator: "c" takes six bytes.
std::string StringItem(const std::string& text)
{
    return std::string(1, '\x02') + HostBytes(text.size(), 4) + text;
}

// Tag 1 and a four-byte length that counts the content alone, not these five bytes.
std::string NestedItem(const std::string& content)
{
    return std::string(1, '\x01') + HostBytes(content.size(), 4) + content;
}

// Tag 5 and four value bytes, with no length because the size is fixed.
std::string Uint32Item(std::uint32_t value)
{
    return std::string(1, '\x05') + HostBytes(value, 4);
}

// Stands as a uint32 item ahead of the nested payload. IsInProtocol goes by this item: it accepts
// a message that has the id and no payload.
constexpr std::uint32_t kLogEntryTypeId = 0x01F5E65D;

// A message holding the given items after the header, ready to read.
ProtocolV1 MessageOf(const std::string& items)
{
    ProtocolV1 protocol;
    // The cast selects the base class's assignment, so the raw bytes, header included, become the
    // whole content.
    static_cast<BinaryBuffer&>(protocol) = Uint32Item(ProtocolV1::kMagic) + items;
    // Reads past the header item; without this the type id would not be the next item and
    // IsInProtocol would not find an entry.
    protocol.GetUint32(true);
    return protocol;
}

}  // namespace

TEST(LogLevel, NamesAndValues)
{
    const struct {
        LogLevel::ELogLevel level;
        const char* name;
    } table[] = {
        {LogLevel::NONE, "NONE"},   {LogLevel::ALL, "ALL"},     {LogLevel::TRACE, "TRACE"},
        {LogLevel::DEBUG, "DEBUG"}, {LogLevel::INFO, "INFO"},   {LogLevel::WARN, "WARN"},
        {LogLevel::ERROR, "ERROR"}, {LogLevel::FATAL, "FATAL"}, {LogLevel::OFF, "OFF"},
    };
    // The value is also the table index, so the rows must stay in numeric order, from NONE at 0 to
    // OFF at 8.
    for (std::uint32_t value = 0; value < 9; ++value) {
        EXPECT_EQ(static_cast<std::uint32_t>(table[value].level), value);
        EXPECT_EQ(LogLevel::AsString(table[value].level), table[value].name);
        EXPECT_EQ(LogLevel::AsEnum(table[value].name), table[value].level);
        EXPECT_EQ(LogLevel(table[value].level).GetName(), table[value].name);
        EXPECT_EQ(LogLevel(std::string(table[value].name)).GetLogLevel(), table[value].level);
    }
}

TEST(LogLevel, UnknownNamesAndValuesAreNone)
{
    // An unknown name is kept as given while its level becomes NONE, so GetName and AsString
    // differ for the same object. Matching is case-sensitive.
    const LogLevel lowerCase(std::string("warn"));
    EXPECT_EQ(lowerCase.GetLogLevel(), LogLevel::NONE);
    EXPECT_EQ(lowerCase.GetName(), "warn");
    EXPECT_EQ(LogLevel::AsString(lowerCase), "NONE");
    EXPECT_EQ(LogLevel::AsEnum(lowerCase), LogLevel::NONE);
    EXPECT_EQ(LogLevel(std::string("WARN")).GetLogLevel(), LogLevel::WARN);
    EXPECT_EQ(LogLevel::AsEnum(LogLevel(std::string("FATAL"))), LogLevel::FATAL);

    // Levels end at 8, so 9 is the first value outside the table.
    for (std::uint32_t value : {9u, 200u, 255u, 0xFFFFFFFFu}) {
        EXPECT_EQ(LogLevel::AsString(static_cast<LogLevel::ELogLevel>(value)), "NONE") << value;
    }
    // Near misses: names are neither trimmed nor matched by prefix.
    for (const char* name : {"", "Error", " ERROR", "ERROR ", "NONE\n"}) {
        EXPECT_EQ(LogLevel::AsEnum(std::string(name)), LogLevel::NONE) << name;
    }
}

TEST(LogEntry, ConstructionTakesTheTimeNow)
{
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const auto before = now();
    // A default entry has empty texts and level NONE, but still takes the current time rather than
    // zero.
    const LogEntry empty;
    const LogEntry entry("client", "message", LogLevel::INFO);
    const auto after = now();

    EXPECT_TRUE(empty.GetClient().empty());
    EXPECT_TRUE(empty.GetMessage().empty());
    EXPECT_EQ(empty.GetLogLevel(), LogLevel::NONE);
    for (const LogEntry* made : {&empty, &entry}) {
        EXPECT_GE(made->GetTimestamp(), before);
        EXPECT_LE(made->GetTimestamp(), after);
    }
    EXPECT_EQ(entry.GetClient(), "client");
    EXPECT_EQ(entry.GetMessage(), "message");
    EXPECT_EQ(entry.GetLogLevel(), LogLevel::INFO);
}

TEST(LogEntry, WireFormIsPinned)
{
    ProtocolV1 protocol;
    // The explicit timestamp 42 makes the bytes reproducible.
    protocol << LogEntry("c", "m", LogLevel::ERROR, 42);

    // Tag 3 and the level in a single byte, 6 for ERROR. The fields carry no names, so their order
    // is part of the format.
    const std::string payload = std::string("\x03\x06", 2)                   // level
                                + std::string(1, '\x06') + HostBytes(42, 8)  // timestamp
                                + StringItem("c") + StringItem("m");         // client, message
    const std::string expected = Uint32Item(0x00505631) + Uint32Item(kLogEntryTypeId) + NestedItem(payload);
    EXPECT_EQ(static_cast<std::string>(protocol), expected);
    // Header 5, type id 5, nested prefix 5 and payload 23, which is 2 for the level, 9 for the
    // timestamp and 6 for each text.
    EXPECT_EQ(expected.size(), 38u);
}

TEST(LogEntry, RoundTripThroughAMessageWithOtherItems)
{
    // Covers empty fields, a text with a zero byte inside, and lengths that need more than one
    // byte (300) and more than two (70000).
    const LogEntry entries[] = {
        LogEntry("app-tna", "Loader: x", LogLevel::WARN, 1700000000),
        LogEntry("", "", LogLevel::NONE, 0),
        // Negative times and values beyond the table survive the trip unchanged.
        LogEntry("c", std::string("bin\0ary\xff", 8), static_cast<LogLevel::ELogLevel>(255), -5),
        LogEntry(std::string(300, 'n'), std::string(70000, 'm'), LogLevel::OFF, 0x7FFFFFFFFFFFFFFFLL),
    };
    ProtocolV1 written;
    for (const LogEntry& entry : entries) {
        written.AppendBinaryBuffer("CTarnweldCoreEvent", BinaryBuffer());
        written << entry;
    }
    // The written header is cut off because MessageOf puts its own in front.
    ProtocolV1 protocol = MessageOf(static_cast<std::string>(written).substr(ProtocolV1::kHeaderSize));
    for (const LogEntry& original : entries) {
        LogEntry read;
        // An item of another type is left alone.
        ASSERT_FALSE(LogEntry::IsInProtocol(protocol));
        const std::size_t offset = protocol.GetOffset();
        // Reading at a foreign item must move nothing and leave the entry as it was; the caller
        // skips that item itself.
        protocol >> read;
        EXPECT_EQ(protocol.GetOffset(), offset);
        EXPECT_TRUE(read.GetClient().empty());
        protocol.GetNexBinaryBuffer();

        ASSERT_TRUE(LogEntry::IsInProtocol(protocol));
        protocol >> read;
        EXPECT_EQ(read.GetClient(), original.GetClient());
        EXPECT_EQ(read.GetMessage(), original.GetMessage());
        EXPECT_EQ(read.GetLogLevel(), original.GetLogLevel());
        EXPECT_EQ(read.GetTimestamp(), original.GetTimestamp());
    }
    // Holds only if each read consumed exactly its own item.
    EXPECT_TRUE(protocol.IsEnd());
}

// Payloads no client of ours writes: whatever can be read is kept, the rest
// reads as empty text and zero, and the reader moves on.
TEST(LogEntry, MalformedPayloadsReadAsNeutralValues)
{
    // A well-formed item, so a case that expects 0 instead of 42 shows that it was not reached.
    // With the level stored as a uint32, the fields after it are not picked up again.
    const std::string timestamp = std::string(1, '\x06') + HostBytes(42, 8);
    const struct {
        const char* name;
        std::string items;
        std::uint32_t level;
        std::int64_t timestamp;
        std::string client;
        std::string message;
        bool atEnd;
    } cases[] = {
        {"empty payload", Uint32Item(kLogEntryTypeId) + NestedItem(""), 0, 0, "", "", true},
        {"no payload at all", Uint32Item(kLogEntryTypeId), 0, 0, "", "", true},
        // The type id is consumed; the string is left for the reader to skip.
        {"payload is a string", Uint32Item(kLogEntryTypeId) + StringItem("abc"), 0, 0, "", "", false},
        {"level as uint32", Uint32Item(kLogEntryTypeId) + NestedItem(Uint32Item(6) + timestamp), 0, 0, "", "", true},
        {"message missing", Uint32Item(kLogEntryTypeId) + NestedItem("\x03\x04" + timestamp + StringItem("c")), 4, 42,
         "c", "", true},
        {"message length past the end",
         Uint32Item(kLogEntryTypeId) +
             NestedItem("\x03\x04" + timestamp + StringItem("c") + "\x02" + HostBytes(0xFFFFFFFF, 4) + "m"),
         4, 42, "c", "", true},
        {"truncated timestamp", Uint32Item(kLogEntryTypeId) + NestedItem("\x03\x04\x06\x01\x02"), 4, 0, "", "", true},
        {"payload length past the end", Uint32Item(kLogEntryTypeId) + "\x01" + HostBytes(0xFFFFFFF0, 4) + "xy", 0, 0,
         "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProtocolV1 protocol = MessageOf(c.items);
        ASSERT_TRUE(LogEntry::IsInProtocol(protocol));
        // Filled with other values first, so a field that cannot be read must be reset, not left
        // alone: the empty payload has to turn level 4 into 0 and "before" into empty text.
        LogEntry entry("before", "before", LogLevel::INFO, 1);
        protocol >> entry;
        EXPECT_EQ(static_cast<std::uint32_t>(entry.GetLogLevel()), c.level);
        EXPECT_EQ(entry.GetTimestamp(), c.timestamp);
        EXPECT_EQ(entry.GetClient(), c.client);
        EXPECT_EQ(entry.GetMessage(), c.message);
        // Damage inside a nested payload still consumes the whole payload, so the reader reaches
        // the end. It stops short when the payload is a string or its own length runs past the
        // message.
        EXPECT_EQ(protocol.IsEnd(), c.atEnd);
        EXPECT_GT(protocol.GetOffset(), 0u);
    }
}

TEST(LogEntry, FormattedString)
{
    // Repeated placeholders are all replaced, and a stray percent sign stays:
    // "%TIMESTAMP%%%LEVEL%" gives "7%TRACE". An unfinished "%MESSAGE" is plain text, and level 9
    // prints as NONE.
    const struct {
        const char* pattern;
        LogEntry entry;
        std::string expected;
    } cases[] = {
        {LogEntry::kLinePattern, LogEntry("c", "m", LogLevel::ERROR, 42), "[ ERROR ]\t42\tc:\tm\n"},
        {LogEntry::kLinePattern, LogEntry("", "", static_cast<LogLevel::ELogLevel>(9), -1), "[ NONE ]\t-1\t:\t\n"},
        // Inserted text is not scanned again for the placeholder just replaced
        // nor for those replaced before it.
        {LogEntry::kLinePattern, LogEntry("c", "%MESSAGE% %LEVEL% %CLIENT%", LogLevel::INFO, 1),
         "[ INFO ]\t1\tc:\t%MESSAGE% %LEVEL% %CLIENT%\n"},
        {"%CLIENT%%CLIENT%-%TIMESTAMP%%%LEVEL%", LogEntry("ab", "", LogLevel::TRACE, 7), "abab-7%TRACE"},
        {"%MESSAGE", LogEntry("c", "m", LogLevel::INFO, 1), "%MESSAGE"},
        {"", LogEntry("c", "m", LogLevel::INFO, 1), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.entry.AsFormattedString(c.pattern), c.expected) << c.pattern;
    }
}

TEST(LogEntry, StreamFormIsFourLines)
{
    std::ostringstream stream;
    // The timestamp is larger than 32 bits can hold and must print in full. The last line ends
    // with a newline as well.
    stream << LogEntry("client", "a message", LogLevel::DEBUG, 1234567890123LL);
    EXPECT_EQ(stream.str(), "Level: DEBUG\nTimestamp: 1234567890123\nClient: client\nMessage: a message\n");
}
