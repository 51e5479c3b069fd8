/*
 * Keeps shared items in a map by id and drops those whose time has run out. Adding sets an item's
 * lifetime, updating merges into the stored item and restarts its time, and the periodic check
 * ages the items by the clock's advance and erases the expired ones. One non-recursive mutex
 * guards the map and the last check time, so IsItemIdInCache, called with it held, must not lock
 * it.
 */
#include "tarnweld/core/Cache.h"

#include <ctime>
#include <exception>
#include <limits>

#include "tarnweld/base/Exception.h"

namespace Tarnweld {

namespace {

std::int64_t SystemSeconds()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Seconds to age items by. A clock set back (an NTP correction) gives 0
// rather than a negative number that, taken as unsigned, would expire every
// item at once.
unsigned AgeBetween(std::int64_t before, std::int64_t now)
{
    if (now <= before) {
        return 0;
    }
    const std::int64_t seconds = now - before;
    // A gap too large for unsigned is capped, as a plain cast keeps the low bits and could make a
    // long gap look short.
    return seconds > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                          : static_cast<unsigned>(seconds);
}

}  // namespace

Cache::Cache(const std::string& name) : Cache(name, SystemSeconds) {}

// Members are initialized in declaration order, so lastCheck_ calls the parameter before clock_
// takes it over. With clock_ declared first, the call would reach a moved-from function.
Cache::Cache(const std::string& name, Clock clock)
    : Log::LogClientProxy(name), lastCheck_(clock()), clock_(std::move(clock))
{
}

bool Cache::IsItemIdInCache(const std::string& id)
{
    return items_.count(id) != 0;
}

bool Cache::IsEmpty()
{
    std::lock_guard<std::mutex> guard(lock_);
    return items_.empty();
}

void Cache::AddItemToCache(const std::string& id, std::shared_ptr<ICacheItem> item)
{
    if (!item) {
        Log("failed to add item to cache - no item. Item id: " + id, Log::LogLevel::ERROR);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!IsItemIdInCache(id)) {
            ICacheItem& stored = *items_.emplace(id, std::move(item)).first->second;
            // The lifetime comes from the virtual GetValidity(), replacing the constructor's
            // value: a plain ICacheItem(2) gets 30.
            stored.SetValidityTime(stored.GetValidity());
            return;
        }
    }
    // Logged after the guard is gone, so a Log override can call back into the cache without
    // deadlocking.
    Log("failed to add item to cache - already present. Item id: " + id, Log::LogLevel::ERROR);
}

void Cache::UpdateItemInCache(const std::string& id, std::shared_ptr<ICacheItem> item)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = items_.find(id);
        if (found != items_.end()) {
            // A null item merges nothing but still counts as a refresh.
            if (item) {
                *found->second |= *item;
            }
            // Comes after the merge, so elapsed ends at 0 whatever the merge did to it.
            found->second->ResetTime();
            return;
        }
    }
    Log("failed to update item in cache - not present. Item id: " + id, Log::LogLevel::ERROR);
}

void Cache::RemoveItemFromCache(const std::string& id)
{
    std::shared_ptr<ICacheItem> removed;  // released after the lock
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = items_.find(id);
        if (found != items_.end()) {
            removed = std::move(found->second);
            items_.erase(found);
            return;
        }
    }
    Log("failed to remove item from cache - not present. Item id: " + id, Log::LogLevel::ERROR);
}

std::shared_ptr<ICacheItem> Cache::GetItemFromCache(const std::string& id)
{
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = items_.find(id);
    return found == items_.end() ? nullptr : found->second;
}

std::shared_ptr<ICacheItem> Cache::GetItemCopy(const std::string& id)
{
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = items_.find(id);
    // Cloned before the guard is released, so no update can merge into the item halfway through.
    return found == items_.end() ? nullptr : found->second->Clone();
}

std::vector<std::string> Cache::GetCacheItemsIds()
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> ids;
    ids.reserve(items_.size());
    for (const auto& entry : items_) {
        ids.push_back(entry.first);
    }
    return ids;
}

void Cache::UnvalidateItems()
{
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& entry : items_) {
        entry.second->Unvalidate();
    }
}

void Cache::UnvalidateCacheItem(ICacheItem* item)
{
    if (item != nullptr) {
        item->Unvalidate();
    }
}

void Cache::UpdateCacheItemValidityTime(ICacheItem& item, unsigned seconds)
{
    item.UpdateTime(seconds);
}

bool Cache::CheckCacheItemValidityTime(const ICacheItem& item)
{
    return item.IsTimeValid();
}

void Cache::CheckCacheItemsValidity(std::vector<std::string>& removed)
{
    std::lock_guard<std::mutex> guard(lock_);
    // One reading for the whole pass, so every item ages by the same amount.
    const std::int64_t now = clock_();
    const unsigned age = AgeBetween(lastCheck_, now);
    for (auto entry = items_.begin(); entry != items_.end();) {
        entry->second->UpdateTime(age);
        if (entry->second->IsTimeValid()) {
            ++entry;
        } else {
            // The id is copied out before erase destroys the key; erase then returns the next
            // entry to visit.
            removed.push_back(entry->first);
            entry = items_.erase(entry);
        }
    }
    // Stored even when the clock went back, so ageing resumes from the new reading instead of
    // waiting for the clock to catch up.
    lastCheck_ = now;
}

Serializer::Json& operator<<(Serializer::Json& json, Cache& cache)
{
    rapidjson::Document& document = json.GetDocument();
    if (!document.IsObject()) {
        throw Exception("JSON", "error in Cache serializing: the document root is not an object");
    }
    std::lock_guard<std::mutex> guard(cache.lock_);
    try {
        rapidjson::Document::AllocatorType& allocator = document.GetAllocator();
        rapidjson::Value items(rapidjson::kObjectType);
        for (const auto& [id, item] : cache.items_) {
            // itemJson and its allocator end with this round, so the tree is deep-copied into the
            // target's allocator. The id is copied too, since the document may outlive the map
            // entry.
            Serializer::Json itemJson = item->SerializeCacheItem();
            rapidjson::Value name(id.data(), static_cast<rapidjson::SizeType>(id.size()), allocator);
            rapidjson::Value copy(itemJson.GetDocument(), allocator);
            items.AddMember(name, copy, allocator);
        }
        // Attached after the loop, so a failing item leaves no partial member in the document.
        document.AddMember("device_cache", items, allocator);
    } catch (const std::exception& error) {
        throw Exception("JSON", std::string("error in Cache serializing: ") + error.what());
    }
    return json;
}

Serializer::Json& operator<<(Serializer::Json& json, ICacheItem& item)
{
    json = item.SerializeCacheItem();
    return json;
}

}  // namespace Tarnweld
