#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarnweld/core/ICacheItem.h"
#include "tarnweld/core/LogClientProxy.h"
#include "tarnweld/serializer/Json.h"

namespace Tarnweld {

// Thread-safe map from an id to a shared item with a lifetime. The owner runs
// CheckCacheItemsValidity periodically; an item not refreshed (updated) for
// longer than its validity is dropped at the next check.
//
// GetItemFromCache hands out the live item, which later updates merge into
// under the cache lock; a caller that reads it on another thread must use
// GetItemCopy instead.
class Cache : public Log::LogClientProxy {
public:
    // Seconds since the epoch; tests substitute their own clock.
    using Clock = std::function<std::int64_t()>;

    explicit Cache(const std::string& name);
    Cache(const std::string& name, Clock clock);
    ~Cache() override = default;

    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // Takes no lock; the other operations call it with the lock held.
    bool IsItemIdInCache(const std::string& id);
    bool IsEmpty();

    // Duplicates, updates of absent ids and removals of absent ids are logged
    // at ERROR and otherwise ignored.
    void AddItemToCache(const std::string& id, std::shared_ptr<ICacheItem> item);
    void UpdateItemInCache(const std::string& id, std::shared_ptr<ICacheItem> item);
    void RemoveItemFromCache(const std::string& id);

    // The stored item itself, or empty.
    std::shared_ptr<ICacheItem> GetItemFromCache(const std::string& id);
    // A copy of the stored item taken under the lock, or empty: safe to read
    // while reports keep merging into the original.
    std::shared_ptr<ICacheItem> GetItemCopy(const std::string& id);
    std::vector<std::string> GetCacheItemsIds();

    // Every item is removed by the next validity check.
    void UnvalidateItems();
    void UnvalidateCacheItem(ICacheItem* item);
    void UpdateCacheItemValidityTime(ICacheItem& item, unsigned seconds);
    bool CheckCacheItemValidityTime(const ICacheItem& item);

    // Ages every item by the time since the previous check and removes (and
    // appends to removed) those no longer valid.
    void CheckCacheItemsValidity(std::vector<std::string>& removed);

private:
    friend Serializer::Json& operator<<(Serializer::Json& json, Cache& cache);

    std::unordered_map<std::string, std::shared_ptr<ICacheItem>> items_;  // guarded by lock_
    std::mutex lock_;
    std::int64_t lastCheck_;  // guarded by lock_
    const Clock clock_;
};

// Appends "device_cache": {<id>: <item JSON>, ...} to the root object of json.
// Throws Exception("JSON", "error in Cache serializing: ...") on failure.
Serializer::Json& operator<<(Serializer::Json& json, Cache& cache);
// Replaces the content of json by the item's JSON form.
Serializer::Json& operator<<(Serializer::Json& json, ICacheItem& item);

}  // namespace Tarnweld
