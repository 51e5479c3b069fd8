// When each state of a device last changed, as the hub records it from the
// reports: a state keeps its time while reports repeat its value.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "StateChanges.h"

namespace {

using Tarnweld::Core::StateChanges;
using TTimes = std::map<std::string, std::uint32_t>;

TEST(StateChanges, ATimeMovesOnlyWhenTheValueTypeOrUnitDoes)
{
    struct SReport {
        std::uint32_t at;
        std::function<void(Tarnweld::Device&)> fill;
        TTimes expected;
    };
    const std::vector<SReport> reports = {
        {100,
         [](Tarnweld::Device& d) {
             d.SetState("uid", std::vector<std::uint8_t>{0x04, 0xA1});
             d.SetState("temperature", 21, "C");
         },
         {{"uid", 100}, {"temperature", 100}}},
        // The same values again: nothing changed.
        {110,
         [](Tarnweld::Device& d) {
             d.SetState("uid", std::vector<std::uint8_t>{0x04, 0xA1});
             d.SetState("temperature", 21, "C");
         },
         {{"uid", 100}, {"temperature", 100}}},
        // Another card; the same number in another unit, and a new state.
        {120,
         [](Tarnweld::Device& d) {
             d.SetState("uid", std::vector<std::uint8_t>{0x04, 0xA2});
             d.SetState("temperature", 21, "F");
             d.SetState("reads", std::string("2"));
         },
         {{"uid", 120}, {"temperature", 120}, {"reads", 120}}},
        // The same text as another type; a state missing from the report is gone.
        {130,
         [](Tarnweld::Device& d) {
             d.SetState("uid", std::vector<std::uint8_t>{0x04, 0xA2});
             d.SetState("temperature", std::string("21"), "F");
         },
         {{"uid", 120}, {"temperature", 130}}},
        // A state that went and came back with its old value counts as new.
        {140,
         [](Tarnweld::Device& d) {
             d.SetState("uid", std::vector<std::uint8_t>{0x04, 0xA2});
             d.SetState("temperature", std::string("21"), "F");
             d.SetState("reads", std::string("2"));
         },
         {{"uid", 120}, {"temperature", 130}, {"reads", 140}}},
    };
    StateChanges changes;
    for (const auto& report : reports) {
        SCOPED_TRACE(report.at);
        Tarnweld::Device device("reader");
        report.fill(device);
        changes.Record(device, report.at);
        EXPECT_EQ(changes.Of("reader"), report.expected);
    }
    // Other devices are apart, and a lost device starts afresh.
    EXPECT_TRUE(changes.Of("other").empty());
    changes.Forget("reader");
    EXPECT_TRUE(changes.Of("reader").empty());
}

}  // namespace
