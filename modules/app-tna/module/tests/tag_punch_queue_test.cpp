/*
 * Checks what TagPunchQueue does with repeated, invalid and requeued punches. The debounce cases
 * run from a table, and the other tests follow one queue through several calls. Timestamps are
 * small made-up seconds, so the differences can be worked out by eye.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tarnweld/tna/TagPunchQueue.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {
namespace {

using EOffer = TagPunchQueue::EOffer;

// The first identifier byte is fixed, so uidByte alone decides whether two punches are of the same
// tag.
TagPunch Punch(std::uint64_t timestamp, std::uint8_t uidByte)
{
    return TagPunch(timestamp, {0x04, uidByte});
}

std::vector<std::uint64_t> Timestamps(const std::vector<TagPunch>& punches)
{
    std::vector<std::uint64_t> out;
    for (const auto& punch : punches) {
        out.push_back(punch.GetTimestamp());
    }
    return out;
}

// The result of offering first is ignored; expected applies to second.
struct SDebounceCase {
    const char* name;
    std::uint64_t debounce;
    TagPunch first;
    TagPunch second;
    EOffer expected;
};

TEST(TnaTagPunchQueue, DebounceOfTheSecondRead)
{
    // The window excludes its end: 1009 - 1000 = 9 is below 10, but 1010 - 1000 = 10 is not. With
    // a debounce of 0 no difference is small enough, so even an identical read is queued. In the
    // last row the first read is invalid but still remembered, and 5 - 0 = 5 is within the window.
    const std::vector<SDebounceCase> cases = {
        {"same tag 9 s later", 10, Punch(1000, 0xA1), Punch(1009, 0xA1), EOffer::Debounced},
        {"same tag 10 s later", 10, Punch(1000, 0xA1), Punch(1010, 0xA1), EOffer::Queued},
        {"same tag, same second", 10, Punch(1000, 0xA1), Punch(1000, 0xA1), EOffer::Debounced},
        {"other tag at once", 10, Punch(1000, 0xA1), Punch(1000, 0xB2), EOffer::Queued},
        {"same tag, older timestamp", 10, Punch(1000, 0xA1), Punch(999, 0xA1), EOffer::Queued},
        {"shortened debounce, 2 s later", 2, Punch(1000, 0xA1), Punch(1002, 0xA1), EOffer::Queued},
        {"no debounce", 0, Punch(1000, 0xA1), Punch(1000, 0xA1), EOffer::Queued},
        {"invalid read repeated", 10, Punch(0, 0xA1), Punch(5, 0xA1), EOffer::Debounced},
    };
    for (const auto& c : cases) {
        // A new queue for every case keeps the last read of one from debouncing the next.
        TagPunchQueue queue(c.debounce);
        queue.Offer(c.first);
        EXPECT_EQ(queue.Offer(c.second), c.expected) << c.name;
    }
}

TEST(TnaTagPunchQueue, InvalidReadBecomesLastReadButIsNotQueued)
{
    TagPunchQueue queue(10);
    EXPECT_EQ(queue.Offer(TagPunch(0, {0x04, 0xA1})), EOffer::Invalid);
    // The empty identifier differs from the tag before it, so this read passes the debounce and
    // fails on validity.
    EXPECT_EQ(queue.Offer(TagPunch(1000, {})), EOffer::Invalid);
    EXPECT_EQ(queue.Size(), 0u);
    // The last accepted read is now the empty identifier at 1000.
    EXPECT_EQ(queue.Offer(TagPunch(1001, {})), EOffer::Debounced);
    // One second after the last read, yet queued, because the identifier differs from the empty
    // one.
    EXPECT_EQ(queue.Offer(Punch(1001, 0xA1)), EOffer::Queued);
}

TEST(TnaTagPunchQueue, FailedPunchGoesBackBeforeNewerOnes)
{
    TagPunchQueue queue(0);
    queue.Offer(Punch(100, 0xA1));
    const std::vector<TagPunch> batch = queue.TakeAll();
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(queue.Size(), 0u);
    // Meanwhile newer reads arrive; the failed one is retried first.
    queue.Offer(Punch(300, 0xC3));
    // Offered out of order on purpose: the queue holds 300, 200 and then the returned 100, so the
    // expected result needs a sort of the whole queue, not just an insertion at the front.
    queue.Offer(Punch(200, 0xB2));
    queue.Requeue(batch);
    EXPECT_EQ(Timestamps(queue.TakeAll()), (std::vector<std::uint64_t>{100, 200, 300}));
}

}  // namespace
}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
