/*
 * Drives the cache through a fixture whose clock is an atomic counter, so that expiry is tested to
 * the exact second without sleeping. Check moves the counter and runs one validity check, and
 * TestCache collects the log lines for comparison. The tests cover misuse, ageing, merging, copies
 * and the JSON form, and one runs a writer, readers and a checker against the same cache at once.
 * The last test exercises the item's time arithmetic without a cache.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/Cache.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/core/ICacheItem.h"
#include "tarnweld/serializer/Json.h"

using Tarnweld::Cache;
using Tarnweld::Device;
using Tarnweld::ICacheItem;
using Tarnweld::Serializer::Json;

namespace {

// A cache on a hand-driven clock that keeps what it logs.
class TestCache : public Cache {
public:
    // The lambda keeps a reference, so the counter must outlive the cache. The base constructor
    // already calls the clock once.
    explicit TestCache(std::atomic<std::int64_t>& now) : Cache("TestCache", [&now] { return now.load(); }) {}

    void Log(const std::string& message, const Tarnweld::Log::LogLevel::ELogLevel& level) override
    {
        // A separate mutex from the cache's own, so that logging from several threads cannot
        // corrupt the vector.
        std::lock_guard<std::mutex> guard(logLock_);
        logged_.push_back(Tarnweld::Log::LogLevel::AsString(level) + " " + message);
    }

    std::vector<std::string> Logged()
    {
        std::lock_guard<std::mutex> guard(logLock_);
        return logged_;
    }

private:
    std::mutex logLock_;  // guards logged_
    std::vector<std::string> logged_;
};

class CacheTest : public ::testing::Test {
protected:
    // Moves the clock by advance seconds, negative to set it back, and returns the ids that the
    // check removed.
    std::vector<std::string> Check(std::int64_t advance)
    {
        now_ += advance;
        std::vector<std::string> removed;
        cache_.CheckCacheItemsValidity(removed);
        return removed;
    }

    // SetValidity determines what GetValidity() returns, which is where AddItemToCache takes the
    // lifetime from.
    static std::shared_ptr<Device> MakeDevice(const std::string& id, unsigned validity)
    {
        auto device = std::make_shared<Device>(id);
        device->SetValidity(validity);
        return device;
    }

    // Must stay declared before cache_, whose constructor reads it through the clock.
    std::atomic<std::int64_t> now_{1000000};
    TestCache cache_{now_};
};

TEST_F(CacheTest, MisusesAreLoggedAndChangeNothing)
{
    const auto first = MakeDevice("d", 30);
    cache_.AddItemToCache("d", first);
    cache_.AddItemToCache("d", MakeDevice("d", 30));
    cache_.UpdateItemInCache("absent", MakeDevice("absent", 30));
    cache_.RemoveItemFromCache("absent");

    // Pointer equality shows that the duplicate did not replace the first device.
    EXPECT_EQ(first, cache_.GetItemFromCache("d"));
    EXPECT_EQ(std::vector<std::string>{"d"}, cache_.GetCacheItemsIds());
    EXPECT_EQ((std::vector<std::string>{
                  "ERROR failed to add item to cache - already present. Item id: d",
                  "ERROR failed to update item in cache - not present. Item id: absent",
                  "ERROR failed to remove item from cache - not present. Item id: absent",
              }),
              cache_.Logged());
    EXPECT_EQ(nullptr, cache_.GetItemFromCache("absent"));
    EXPECT_EQ(nullptr, cache_.GetItemCopy("absent"));

    cache_.RemoveItemFromCache("d");
    EXPECT_TRUE(cache_.IsEmpty());
}

TEST_F(CacheTest, ItemsExpireAfterTheirOwnValidity)
{
    cache_.AddItemToCache("zero", MakeDevice("zero", 0));
    cache_.AddItemToCache("five", MakeDevice("five", 5));
    cache_.AddItemToCache("plain", std::make_shared<ICacheItem>(2));
    EXPECT_EQ(5u, cache_.GetItemFromCache("five")->GetValidityTime());
    // A plain item's lifetime is its GetValidity(), 30, not the constructor's.
    EXPECT_EQ(30u, cache_.GetItemFromCache("plain")->GetValidityTime());

    // An item is valid while elapsed does not exceed its validity, so a lifetime of 0 survives a
    // check at the same second and goes one second later.
    EXPECT_TRUE(Check(0).empty());
    EXPECT_EQ(std::vector<std::string>{"zero"}, Check(1));
    EXPECT_TRUE(Check(4).empty());  // elapsed 5 of 5
    EXPECT_EQ(std::vector<std::string>{"five"}, Check(1));
    // "plain" has aged 1 + 4 + 1 = 6 seconds by now; 24 more make 30 of 30, still valid, and the
    // next second removes it.
    EXPECT_TRUE(Check(24).empty());
    EXPECT_EQ(std::vector<std::string>{"plain"}, Check(1));
    EXPECT_TRUE(cache_.IsEmpty());
}

TEST_F(CacheTest, RefreshedItemsNeverExpire)
{
    cache_.AddItemToCache("d", MakeDevice("d", 30));
    // Ten rounds of 20 seconds add up to 200, far past the validity of 30, but the update in each
    // round brings elapsed back to 0.
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(Check(20).empty()) << round;
        cache_.UpdateItemInCache("d", MakeDevice("d", 30));
    }
    EXPECT_EQ(0u, cache_.GetItemFromCache("d")->GetElapsedTime());
}

TEST_F(CacheTest, UnvalidatedItemsGoAtTheNextCheck)
{
    cache_.AddItemToCache("a", MakeDevice("a", 30));
    // The largest lifetime is the edge case: Unvalidate lowers it by one to make room for an
    // elapsed value above it.
    cache_.AddItemToCache("b", MakeDevice("b", std::numeric_limits<unsigned>::max()));
    cache_.UnvalidateItems();
    std::vector<std::string> removed = Check(0);
    // The map is unordered, so the removal order is not fixed.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), removed);
}

TEST_F(CacheTest, AClockSetBackAgesNothing)
{
    cache_.AddItemToCache("d", MakeDevice("d", 30));
    // The check ages by 0 and takes the earlier time as its new base. The 30 seconds that follow
    // therefore count in full and reach the limit, and one more exceeds it.
    EXPECT_TRUE(Check(-100000).empty());
    EXPECT_EQ(0u, cache_.GetItemFromCache("d")->GetElapsedTime());
    EXPECT_TRUE(Check(30).empty());
    EXPECT_EQ(std::vector<std::string>{"d"}, Check(1));
}

TEST_F(CacheTest, UpdatesMergeIntoTheStoredObject)
{
    const auto stored = MakeDevice("d", 50);
    stored->SetState("old", 1);
    cache_.AddItemToCache("d", stored);
    // Gives the item 10 elapsed seconds, so that the 0 expected below proves the reset.
    Check(10);

    const auto report = MakeDevice("d", 5);
    report->SetState("new", 2);
    cache_.UpdateItemInCache("d", report);

    const auto item = cache_.GetItemFromCache("d");
    EXPECT_EQ(stored, item);
    // Merging a device replaces its set of states rather than adding to it, so "old" is gone.
    EXPECT_FALSE(stored->HasState("old"));
    EXPECT_EQ(2, stored->GetState("new").GetProperty<int>());
    EXPECT_EQ(0u, item->GetElapsedTime());
    EXPECT_EQ(50u, item->GetValidityTime());  // the field is set on add only
}

TEST_F(CacheTest, CopiesAreSnapshots)
{
    const auto stored = MakeDevice("d", 40);
    stored->SetState("n", 1);
    cache_.AddItemToCache("d", stored);
    Check(7);

    // The cast succeeds only if Clone made a real Device; a base copy would give null here.
    const auto copy = std::dynamic_pointer_cast<Device>(cache_.GetItemCopy("d"));
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(stored, copy);
    EXPECT_EQ(40u, copy->GetValidityTime());
    EXPECT_EQ(7u, copy->GetElapsedTime());

    const auto report = MakeDevice("d", 40);
    report->SetState("n", 2);
    cache_.UpdateItemInCache("d", report);
    // The merge reached the stored device and left the copy at its earlier value, so the two share
    // no state.
    EXPECT_EQ(1, copy->GetState("n").GetProperty<int>());
    EXPECT_EQ(2, stored->GetState("n").GetProperty<int>());
}

// Reports keep replacing a device whose two states always match; readers
// taking copies must never see a half-merged device. Run under TSan/ASan to
// see the races a shared live pointer would have.
TEST_F(CacheTest, CopyReadsDoNotRaceWithMerges)
{
    // The clock stands still in this test, so checks age by 0 and never remove "d". A reader that
    // gets no copy is thus a failure.
    cache_.AddItemToCache("d", MakeDevice("d", 30));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};

    std::thread writer([&] {
        for (int round = 0; round < 2000; ++round) {
            auto report = MakeDevice("d", 30);
            report->SetState("a", round);
            report->SetState("b", round);
            // The length runs from 0 to 63 and starts over, so the merged string keeps changing
            // size.
            report->SetData("blob", std::string(static_cast<std::size_t>(round % 64), 'x'));
            cache_.UpdateItemInCache("d", report);
        }
        // Ends the loops of the readers and the checker, which run for as long as the writer does.
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                const auto copy = std::dynamic_pointer_cast<Device>(cache_.GetItemCopy("d"));
                if (!copy) {
                    ++torn;
                    continue;
                }
                // The device starts without states, so copies taken before the first merge have
                // nothing to compare.
                if (copy->HasState("a") &&
                    (copy->GetState("a").GetProperty<int>() != copy->GetState("b").GetProperty<int>())) {
                    ++torn;
                }
                // Reads the whole copy, which lets the sanitizers notice memory still shared with
                // the original.
                copy->SerializeToJson();
            }
        });
    }
    // Adds the other two users of the lock, the validity check and the JSON walk, to the
    // contention.
    std::thread checker([&] {
        while (!done) {
            std::vector<std::string> removed;
            cache_.CheckCacheItemsValidity(removed);
            Json json;
            json << cache_;
        }
    });
    writer.join();
    for (std::thread& reader : readers) {
        reader.join();
    }
    checker.join();
    EXPECT_EQ(0, torn.load());
}

TEST_F(CacheTest, JsonForm)
{
    Json empty;
    empty << cache_;
    EXPECT_EQ(R"({"device_cache":{}})", empty.Serialize());

    Device device("d");
    cache_.AddItemToCache("d", std::make_shared<Device>(device));
    Json json;
    json.Deserialize(R"({"device_cache":1})");
    json << cache_;
    // The member is appended without looking for one of the same name, so the root ends up with
    // both.
    EXPECT_EQ(R"({"device_cache":1,"device_cache":{"d":)" + device.SerializeToJson() + "}}", json.Serialize());

    Json plain;
    ICacheItem item(1);
    plain << item;
    EXPECT_EQ(R"({"array":["default item"]})", plain.Serialize());
    // Called through the base reference, the virtual SerializeCacheItem still yields the device's
    // form, and it replaces the earlier content of plain.
    plain << static_cast<ICacheItem&>(device);
    EXPECT_EQ(device.SerializeToJson(), plain.Serialize());
}

TEST_F(CacheTest, JsonFailuresBecomeCacheErrors)
{
    const auto device = MakeDevice("d", 30);
    // NaN has no JSON form, so serializing this item throws. The inner exception's full text
    // follows the cache's own prefix.
    device->SetState("t", std::nan(""));
    cache_.AddItemToCache("d", device);
    Json json;
    try {
        json << cache_;
        FAIL() << "no exception";
    } catch (const Tarnweld::Exception& error) {
        EXPECT_EQ(std::string("[ EXCEPTION ] JSON: error in Cache serializing: "
                              "[ EXCEPTION ] Json: rapidjson parsing error: 3"),
                  error.what());
    }
    // The lock was released: the cache still works.
    EXPECT_FALSE(cache_.IsEmpty());
}

TEST(ICacheItem, TimeArithmeticDoesNotWrap)
{
    ICacheItem item(10);
    item.UpdateTime(10);
    EXPECT_TRUE(item.IsTimeValid());
    // Elapsed is 10 here; adding 4294967295 with wrap-around would give 9 and make the item valid
    // again. It stops at the maximum instead, and the 5 added next changes nothing.
    item.UpdateTime(std::numeric_limits<unsigned>::max());
    EXPECT_FALSE(item.IsTimeValid());
    item.UpdateTime(5);
    EXPECT_FALSE(item.IsTimeValid());
    item.ResetTime();
    EXPECT_TRUE(item.IsTimeValid());
    item.Unvalidate();
    EXPECT_FALSE(item.IsTimeValid());

    // Unvalidate leaves validity at 4294967294 and elapsed at 4294967295.
    ICacheItem forever(std::numeric_limits<unsigned>::max());
    forever.Unvalidate();
    EXPECT_FALSE(forever.IsTimeValid());
}

}  // namespace
