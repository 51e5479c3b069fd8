/*
 * Keeps a module's status texts in a map behind a mutex and adds them to JSON documents. Copying,
 * assigning and writing to JSON all work on a snapshot from GetStatusEntries(), so none of them
 * holds the source's lock while it uses the entries.
 */
#include "tarnweld/core/IModuleStatus.h"

#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace Modules {

// Only the entries are taken over; the new object has a mutex of its own.
IModuleStatus::IModuleStatus(const IModuleStatus& other) : status_(other.GetStatusEntries()) {}

IModuleStatus& IModuleStatus::operator=(const IModuleStatus& other)
{
    if (this != &other) {
        // The other object's lock is released before this one is taken, so two objects assigned to
        // each other at the same time cannot deadlock.
        TStatusEntries entries = other.GetStatusEntries();
        std::lock_guard<std::mutex> guard(statusMutex_);
        status_.swap(entries);
    }
    return *this;
}

IModuleStatus& IModuleStatus::GetStatus()
{
    return *this;
}

const IModuleStatus& IModuleStatus::GetStatus() const
{
    return *this;
}

IModuleStatus::TStatusEntries IModuleStatus::GetStatusEntries() const
{
    std::lock_guard<std::mutex> guard(statusMutex_);
    return status_;
}

void IModuleStatus::SetStatusEntry(const std::string& key, const std::string& value)
{
    std::lock_guard<std::mutex> guard(statusMutex_);
    status_[key] = value;
}

void IModuleStatus::RemoveStatusEntry(const std::string& key)
{
    std::lock_guard<std::mutex> guard(statusMutex_);
    status_.erase(key);
}

Serializer::Json& operator<<(Serializer::Json& json, const IModuleStatus& status)
{
    auto& document = json.GetDocument();
    if (!document.IsObject()) {
        throw Exception("IModuleStatus", "status can only be added to a JSON object");
    }
    // Passing the allocator makes RapidJSON copy each text, which it must, since the snapshot is
    // gone after the loop.
    auto& allocator = document.GetAllocator();
    for (const auto& [key, value] : status.GetStatusEntries()) {
        // AddMember appends: a member of the same name already present stays.
        document.AddMember(rapidjson::Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), allocator),
                           rapidjson::Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), allocator),
                           allocator);
    }
    return json;
}

}  // namespace Modules
}  // namespace Tarnweld
