// The request assembler and the text helpers on their own: boundaries that
// are slow or awkward to reach through a hub.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RequestAssembler.h"
#include "Text.h"

namespace {

using Tarnweld::Core::Plugins::RequestAssembler;
using EState = RequestAssembler::EState;
using namespace std::chrono_literals;

// A made-up time. The assembler gets the time passed in, so the tests reach exact deadlines by
// adding to this value and never sleep.
const RequestAssembler::TClock::time_point kStart{};

TEST(InfoServerRequestAssembler, JoinsPiecesUpToTheCap)
{
    const std::size_t cap = RequestAssembler::kMaxRequestHead;
    const std::string line = "GET / HTTP/1.1\r\n";
    struct SCase {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<EState> states;  // after each piece
    };
    // Boundaries in bytes: a first piece of cap - 2 plus 4 more ends at cap + 2 and is too large,
    // while cap - 2 plus 2 ends exactly at the cap and is complete. Exactly cap bytes without a
    // blank line still wait, and one more byte is refused. The expected states run parallel to the
    // pieces, so both lists need the same length.
    const std::vector<SCase> cases = {
        {"whole", {line + "\r\n"}, {EState::COMPLETE}},
        {"blank line across three pieces",
         {line, "\r", "\n"},
         {EState::INCOMPLETE, EState::INCOMPLETE, EState::COMPLETE}},
        {"blank line split in the middle",
         {line.substr(0, line.size() - 1), "\n\r\n"},
         {EState::INCOMPLETE, EState::COMPLETE}},
        {"blank line ends two bytes beyond the cap",
         {line + std::string(cap - line.size() - 2, 'x'), "\r\n\r\n"},
         {EState::INCOMPLETE, EState::TOO_LARGE}},
        {"blank line ends exactly at the cap, line end already in",
         {line + std::string(cap - line.size() - 4, 'x') + "\r\n", "\r\n"},
         {EState::INCOMPLETE, EState::COMPLETE}},
        {"cap reached without blank line", {std::string(cap, 'x'), "y"}, {EState::INCOMPLETE, EState::TOO_LARGE}},
        {"one piece far beyond the cap", {std::string(3 * cap, 'x') + "\r\n\r\n"}, {EState::TOO_LARGE}},
    };
    for (const auto& sample : cases) {
        SCOPED_TRACE(sample.name);
        RequestAssembler assembler;
        std::string all;
        for (std::size_t index = 0; index < sample.pieces.size(); ++index) {
            all += sample.pieces[index];
            // The time stays the same for all pieces, so expiry plays no part here.
            const auto result = assembler.Append("c", sample.pieces[index], kStart);
            EXPECT_EQ(result.state, sample.states[index]) << "piece " << index;
            if (result.state == EState::COMPLETE) {
                // The result holds the pieces joined in order, with the blank line included.
                EXPECT_EQ(result.request, all);
            }
            // Answered connections are forgotten, pending ones kept.
            EXPECT_EQ(assembler.Knows("c"), result.state == EState::INCOMPLETE);
        }
    }
}

TEST(InfoServerRequestAssembler, KeepsConnectionsApartAndExpiresFromFirstSignOfLife)
{
    RequestAssembler assembler;
    // Opening a connection starts its clock, before any byte has arrived. "slow" and "fast" are
    // never opened, so theirs starts with the first piece.
    assembler.Open("silent", kStart);
    EXPECT_EQ(assembler.Append("slow", "GET / HTTP/1.1\r\n", kStart + 1s).state, EState::INCOMPLETE);
    EXPECT_EQ(assembler.Append("fast", "GET /a HTTP/1.1\r\n", kStart + 1s).state, EState::INCOMPLETE);
    // Trickling bytes do not extend the deadline.
    EXPECT_EQ(assembler.Append("slow", "X: y\r\n", kStart + 2500ms).state, EState::INCOMPLETE);

    // "fast" is finished while "slow" still waits, and gets back its own bytes alone.
    const auto fast = assembler.Append("fast", "\r\n", kStart + 1500ms);
    ASSERT_EQ(fast.state, EState::COMPLETE);
    EXPECT_EQ(fast.request, "GET /a HTTP/1.1\r\n\r\n");

    EXPECT_EQ(assembler.TakeExpired(kStart + 1999ms, 2s), std::vector<std::string>{});
    // The limit is inclusive: nothing expires at 1999 ms, "silent" does at exactly 2 s.
    EXPECT_EQ(assembler.TakeExpired(kStart + 2s, 2s), std::vector<std::string>{"silent"});
    // "slow" began at 1 s, so it is due at 3 s. Counted from its last piece at 2.5 s it would have
    // lasted until 4.5 s. "silent" is not returned a second time.
    EXPECT_EQ(assembler.TakeExpired(kStart + 3s, 2s), std::vector<std::string>{"slow"});
    EXPECT_EQ(assembler.Size(), 0u);
}

TEST(InfoServerText, ConstantTimeEqualsOverWholeLength)
{
    using Tarnweld::Core::Plugins::ConstantTimeEquals;
    EXPECT_TRUE(ConstantTimeEquals("secret", "secret"));
    EXPECT_TRUE(ConstantTimeEquals("", ""));
    // Differences at the first character, at the last one and in length, each tried in both
    // argument orders.
    for (const char* other : {"", "secre", "secrets", "Secret", "secreT"}) {
        EXPECT_FALSE(ConstantTimeEquals(other, "secret")) << other;
        EXPECT_FALSE(ConstantTimeEquals("secret", other)) << other;
    }
    // The explicit length keeps the zero byte in the string. A comparison that stops at a zero
    // would call the two equal.
    EXPECT_FALSE(ConstantTimeEquals(std::string("secret\0", 7), "secret"));
}

TEST(InfoServerText, LeadingDecimalAndUrlSegments)
{
    using Tarnweld::Core::Plugins::ParseLeadingDecimal;
    struct SCase {
        const char* text;
        bool parsed;
        std::uint64_t value;
    };
    // Leading blanks and tabs are skipped and text after the digits is ignored. A number too large
    // to hold counts as parsed and gives kDecimalLimit, so the caller's range check can refuse it.
    // A sign or a missing digit fails.
    for (const SCase& sample :
         std::vector<SCase>{{"1520", true, 1520},
                            {" \t80x", true, 80},
                            {"70000", true, 70000},
                            {"99999999999999999999999", true, Tarnweld::Core::Plugins::kDecimalLimit},
                            {"", false, 0},
                            {"-5", false, 0},
                            {"port", false, 0}}) {
        std::uint64_t value = 0;
        EXPECT_EQ(ParseLeadingDecimal(sample.text, value), sample.parsed) << sample.text;
        EXPECT_EQ(value, sample.value) << sample.text;
    }

    using Tarnweld::Core::Plugins::SplitUrl;
    using TSegments = std::vector<std::string>;
    // Empty segments are kept, so the count is that of the slashes plus one: "/devices/" has two
    // slashes and three segments. This is how a trailing slash stays visible.
    EXPECT_EQ(SplitUrl("/devices/"), (TSegments{"", "devices", ""}));
    EXPECT_EQ(SplitUrl("//"), (TSegments{"", "", ""}));
    EXPECT_EQ(SplitUrl("*"), (TSegments{"*"}));
}

}  // namespace
