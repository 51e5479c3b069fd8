// The settings of the reader from a real configuration file: which values are
// taken, which fall back, and the exact warning for each.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tarnweld/di-pn532/ReaderSettings.h"

namespace {

using Tarnweld::Config;
using Tarnweld::DeviceInterfaces::PN532::FormatBinaryData;
using Tarnweld::DeviceInterfaces::PN532::SReaderSettings;
using Level = Tarnweld::Log::LogLevel;
using TBytes = std::vector<std::uint8_t>;

// One logged line. The comparison covers the level as well as the text, so a right message at the
// wrong level fails.
struct SLine {
    std::string text;
    Level::ELogLevel level;
    bool operator==(const SLine& other) const { return text == other.text && level == other.level; }
};

// Lets gtest print a line in words when a comparison fails. It has to be in the namespace of SLine
// to be found.
std::ostream& operator<<(std::ostream& stream, const SLine& line)
{
    return stream << Level::AsString(line.level) << " " << line.text;
}

// Reads the settings from a file holding the given "di-pn532" section.
std::pair<SReaderSettings, std::vector<SLine>> ReadSection(const std::string& section)
{
    // An array and not a pointer to a literal, because mkstemp writes the final name over the X
    // characters.
    char path[] = "/tmp/di-pn532-settings-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Config opens the file.
    std::ofstream(path) << R"({"di-pn532": )" << section << "}";
    // The file is removed right after this line, so the tests count on Config having read it in
    // its constructor.
    Config config(path);
    ::unlink(path);
    SReaderSettings settings;
    std::vector<SLine> lines;
    // Collects the lines in the order they are logged, which the expectations compare as well.
    settings.Read(config, [&](const std::string& text, Level::ELogLevel level) { lines.push_back({text, level}); });
    return {settings, lines};
}

// A complete, valid section with one entry replaced.
std::string SectionWith(const std::string& key, const std::string& value)
{
    // Valid throughout, so a warning can come from the replaced entry alone. The delays and the
    // identifier equal the defaults, which is why tests of accepted values pass others or look for
    // the absence of a warning.
    std::vector<std::pair<std::string, std::string>> entries = {
        {"connection_string", R"("pn532_uart:/dev/ttyS1")"},
        {"application_id", R"("F0010203040506")"},
        {"select_target_loop_delay_ms", "200"},
        {"after_success_read_delay_ms", "2000"},
        {"retry_after_error_loop_delay_ms", "3000"},
    };
    std::string section = "{";
    for (const auto& entry : entries) {
        if (entry.first == key && value.empty()) {
            continue;  // the entry is missing
        }
        // The brace alone has size 1, so the comma is left out before the first entry written,
        // even if connection_string was skipped. The value goes in as raw JSON: a string has to
        // bring its own quotes, as in "\"100\"".
        section += (section.size() > 1 ? "," : "") + std::string("\"") + entry.first +
                   "\": " + (entry.first == key ? value : entry.second);
    }
    return section + "}";
}

TEST(ReaderSettings, DefaultsAndTheirWarningsWhenTheSectionIsEmpty)
{
    const auto [settings, lines] = ReadSection("{}");
    EXPECT_EQ(settings.connectionString, "pn532_uart:/dev/");
    EXPECT_EQ(settings.applicationId, (TBytes{0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
    EXPECT_EQ(settings.selectTargetLoopDelayMs, 200u);
    EXPECT_EQ(settings.afterSuccessReadDelayMs, 2000u);
    EXPECT_EQ(settings.retryAfterErrorLoopDelayMs, 3000u);
    // One line per setting in the order Read() goes through them. The identifier's line has level
    // INFO, the others WARN.
    const std::vector<SLine> expected = {
        {"Can't load 'connection_string' from config. Using default [pn532_uart:/dev/]", Level::WARN},
        {"Can't load 'application_id' from config. Using default: 0xF0010203040506 length: 7", Level::INFO},
        {"Can't load 'select_target_loop_delay_ms' from config. Using default [200]", Level::WARN},
        {"Can't load 'after_success_read_delay_ms' from config. Using default [2000]", Level::WARN},
        {"Can't load 'retry_after_error_loop_delay_ms' from config. Using default [3000]", Level::WARN},
    };
    EXPECT_EQ(lines, expected);
}

// The values all differ from the defaults, so a setting that was silently left alone would show.
// The delays sit on their bounds, 0, 500 and 10000, and the identifier is in lower-case digits.
TEST(ReaderSettings, AValidSectionIsTakenWithoutWarnings)
{
    const auto [settings, lines] =
        ReadSection(R"({"connection_string": "pn532_uart:/dev/ttyUSB0", "application_id": "a1b2c3d4e5f6ff",)"
                    R"( "select_target_loop_delay_ms": 0, "after_success_read_delay_ms": 500,)"
                    R"( "retry_after_error_loop_delay_ms": 10000})");
    // The message after the check is evaluated only when it fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(lines.empty()) << lines.front();
    EXPECT_EQ(settings.connectionString, "pn532_uart:/dev/ttyUSB0");
    EXPECT_EQ(settings.applicationId, (TBytes{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0xFF}));
    EXPECT_EQ(settings.selectTargetLoopDelayMs, 0u);
    EXPECT_EQ(settings.afterSuccessReadDelayMs, 500u);
    EXPECT_EQ(settings.retryAfterErrorLoopDelayMs, 10000u);
}

TEST(ReaderSettings, DelayBoundsAreInclusiveAndEveryOtherValueWarns)
{
    // The fixed middle part of the two range warnings; the rows put the key before it and the kept
    // default after it.
    const std::string greater = "' from config greater than maximum. Using default [";
    const std::string lower = "' from config lower than minimum. Using default [";
    // Values that are unsigned integers but out of range get a range warning. The rest count as
    // not loaded: -1 and -500 are negative, 100.5 and 1000.0 are floating-point numbers to
    // RapidJSON, "100" is a string, and 5000000000 is above 4294967295, the largest 32-bit value.
    const struct {
        const char* key;
        const char* value;  // JSON text; empty: the entry is missing
        unsigned expected;
        std::string warning;  // empty: none
    } cases[] = {
        {"select_target_loop_delay_ms", "0", 0, ""},
        {"select_target_loop_delay_ms", "1000", 1000, ""},
        {"select_target_loop_delay_ms", "1001", 200, "'select_target_loop_delay_ms" + greater + "200]"},
        {"select_target_loop_delay_ms", "-1", 200,
         "Can't load 'select_target_loop_delay_ms' from config. Using default [200]"},
        {"select_target_loop_delay_ms", "100.5", 200,
         "Can't load 'select_target_loop_delay_ms' from config. Using default [200]"},
        {"select_target_loop_delay_ms", "\"100\"", 200,
         "Can't load 'select_target_loop_delay_ms' from config. Using default [200]"},
        {"after_success_read_delay_ms", "499", 2000, "'after_success_read_delay_ms" + lower + "2000]"},
        {"after_success_read_delay_ms", "500", 500, ""},
        {"after_success_read_delay_ms", "10000", 10000, ""},
        {"after_success_read_delay_ms", "10001", 2000, "'after_success_read_delay_ms" + greater + "2000]"},
        {"after_success_read_delay_ms", "-500", 2000,
         "Can't load 'after_success_read_delay_ms' from config. Using default [2000]"},
        {"after_success_read_delay_ms", "1000.0", 2000,
         "Can't load 'after_success_read_delay_ms' from config. Using default [2000]"},
        {"after_success_read_delay_ms", "true", 2000,
         "Can't load 'after_success_read_delay_ms' from config. Using default [2000]"},
        {"retry_after_error_loop_delay_ms", "499", 3000, "'retry_after_error_loop_delay_ms" + lower + "3000]"},
        {"retry_after_error_loop_delay_ms", "500", 500, ""},
        {"retry_after_error_loop_delay_ms", "10000", 10000, ""},
        {"retry_after_error_loop_delay_ms", "10001", 3000, "'retry_after_error_loop_delay_ms" + greater + "3000]"},
        {"retry_after_error_loop_delay_ms", "5000000000", 3000,
         "Can't load 'retry_after_error_loop_delay_ms' from config. Using default [3000]"},
        {"retry_after_error_loop_delay_ms", "", 3000,
         "Can't load 'retry_after_error_loop_delay_ms' from config. Using default [3000]"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.key) + " = " + row.value);
        const auto [settings, lines] = ReadSection(SectionWith(row.key, row.value));
        const std::string key = row.key;
        // Picks the member that belongs to the row's key; a key that is neither of the first two
        // is taken as the retry delay.
        const unsigned value = key == "select_target_loop_delay_ms"   ? settings.selectTargetLoopDelayMs
                               : key == "after_success_read_delay_ms" ? settings.afterSuccessReadDelayMs
                                                                      : settings.retryAfterErrorLoopDelayMs;
        EXPECT_EQ(value, row.expected);
        if (row.warning.empty()) {
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            // The whole list is compared, so a second warning, for instance about one of the valid
            // entries, fails the row too.
            EXPECT_EQ(lines, (std::vector<SLine>{{row.warning, Level::WARN}}));
        }
    }
}

TEST(ReaderSettings, ApplicationIdentifierFormats)
{
    const TBytes defaultId = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    // Built with the formatter itself; its exact output is pinned down by literal texts in the
    // last test.
    const std::string invalid = FormatBinaryData("Invalid application id format from config. Using default", defaultId);
    const std::string missing = FormatBinaryData("Can't load 'application_id' from config. Using default", defaultId);
    // A string of the wrong length is called invalid, while a number or an array counts as not
    // loaded even if a good string is inside it. Both keep the default identifier.
    const struct {
        const char* value;
        TBytes expected;
        std::string warning;
    } cases[] = {
        {R"("A0B1C2D3E4F5A6")", {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0xA6}, ""},
        // Each pair is read as a stream reads a hexadecimal number: leading
        // digits count, a pair without any gives 0.
        {R"("1GZZ0102030405")", {0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05}, ""},
        {R"("A0B1C2D3E4F5")", defaultId, invalid},      // 12 characters
        {R"("A0B1C2D3E4F5A6B7")", defaultId, invalid},  // 16 characters
        {R"("")", defaultId, invalid},
        {"4294967295", defaultId, missing},
        {R"(["A0B1C2D3E4F5A6"])", defaultId, missing},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.value);
        const auto [settings, lines] = ReadSection(SectionWith("application_id", row.value));
        EXPECT_EQ(settings.applicationId, row.expected);
        if (row.warning.empty()) {
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            // Both kinds of fallback log at INFO, unlike those of the delays and the connection
            // string.
            EXPECT_EQ(lines, (std::vector<SLine>{{row.warning, Level::INFO}}));
        }
    }
}

// The number 42 gives the same warning as a missing entry, since the type is checked together with
// the presence.
TEST(ReaderSettings, AConnectionStringThatIsNoStringKeepsTheDefault)
{
    const auto [settings, lines] = ReadSection(SectionWith("connection_string", "42"));
    EXPECT_EQ(settings.connectionString, "pn532_uart:/dev/");
    EXPECT_EQ(lines,
              (std::vector<SLine>{
                  {"Can't load 'connection_string' from config. Using default [pn532_uart:/dev/]", Level::WARN}}));
}

TEST(ReaderSettings, BinaryDataForm)
{
    EXPECT_EQ(FormatBinaryData("Using 'application_id'", SReaderSettings::kDefaultApplicationId),
              "Using 'application_id': 0xF0010203040506 length: 7");
    // Without bytes the prefix 0x still appears, followed by no digits.
    EXPECT_EQ(FormatBinaryData("empty", {}), "empty: 0x length: 0");
    // Each byte takes two digits, so 0A keeps its leading zero and the text can be split back into
    // bytes.
    EXPECT_EQ(FormatBinaryData("x", {0x0A, 0xFF, 0x00}), "x: 0x0AFF00 length: 3");
}

}  // namespace
