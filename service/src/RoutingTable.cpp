/*
 * Keeps one map per kind, in which an entry with an empty route is a reservation and one with a
 * route is a registration. Every public operation tests and changes the entry under a single
 * mutex, so competing registrations, removals and the final Close() each see a whole state. Routes
 * are only stored and handed out here, never closed, which keeps slow teardown out of the lock.
 */
#include "RoutingTable.h"

#include <utility>

namespace Tarnweld::Core {

RoutingTable::RoutingTable()
{
    applications_.max_load_factor(1.0f);
    interfaces_.max_load_factor(1.0f);
    devices_.max_load_factor(1.0f);
}

RoutingTable::TEntries& RoutingTable::EntriesOf(EKind kind)
{
    switch (kind) {
    case EKind::APPLICATION:
        return applications_;
    case EKind::INTERFACE:
        return interfaces_;
    case EKind::DEVICE:
        break;
    }
    return devices_;
}

const RoutingTable::TEntries& RoutingTable::EntriesOf(EKind kind) const
{
    // The cast is sound because the other overload only selects a map and the result is const
    // again.
    return const_cast<RoutingTable*>(this)->EntriesOf(kind);
}

bool RoutingTable::Reserve(EKind kind, const std::string& id, const std::string& owner)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) {
        return false;
    }
    // emplace() leaves an existing entry untouched and reports false, so a second reservation
    // cannot change the owner recorded by the first.
    return EntriesOf(kind).emplace(id, SEntry{nullptr, owner}).second;
}

bool RoutingTable::Commit(EKind kind, const std::string& id, TRoute route)
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto& entries = EntriesOf(kind);
    const auto found = entries.find(id);
    // An entry that already has a route is refused too, so a second commit cannot replace a
    // running route. The route arrives by value: a caller needs its own reference to close it
    // after a refusal.
    if (closed_ || found == entries.end() || found->second.route) {
        return false;
    }
    found->second.route = std::move(route);
    return true;
}

void RoutingTable::Cancel(EKind kind, const std::string& id)
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto& entries = EntriesOf(kind);
    const auto found = entries.find(id);
    if (found != entries.end() && !found->second.route) {
        entries.erase(found);
    }
}

RoutingTable::ERemoval RoutingTable::Remove(EKind kind, const std::string& id, TRoute& route, const std::string& owner)
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto& entries = EntriesOf(kind);
    const auto found = entries.find(id);
    // A reservation counts as unknown, so nobody can remove an id while its route is still being
    // built.
    if (found == entries.end() || !found->second.route) {
        return ERemoval::UNKNOWN;
    }
    // For a device registered by "a", owner "b" gets NOT_OWNER, while "a" or an empty owner
    // removes it.
    if (!owner.empty() && found->second.owner != owner) {
        return ERemoval::NOT_OWNER;
    }
    route = std::move(found->second.route);
    entries.erase(found);
    return ERemoval::REMOVED;
}

RoutingTable::TRoute RoutingTable::Find(EKind kind, const std::string& id) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    const auto& entries = EntriesOf(kind);
    const auto found = entries.find(id);
    // A reserved id yields its empty route, the same answer as an unknown one. The returned
    // reference keeps the route alive even if the id is removed meanwhile.
    return found == entries.end() ? nullptr : found->second.route;
}

std::string RoutingTable::OwnerOf(const std::string& deviceId) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = devices_.find(deviceId);
    if (found == devices_.end() || !found->second.route) {
        return std::string();
    }
    return found->second.owner;
}

std::vector<std::string> RoutingTable::Ids(EKind kind) const
{
    std::vector<std::string> ids;
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& entry : EntriesOf(kind)) {
        if (entry.second.route) {
            ids.push_back(entry.first);
        }
    }
    return ids;
}

std::vector<RoutingTable::TRoute> RoutingTable::Close()
{
    std::vector<TRoute> routes;
    std::lock_guard<std::mutex> guard(mutex_);
    // Set in the same locked step that empties the maps: a concurrent Commit() either came first
    // and its route is handed over below, or comes later and is refused.
    closed_ = true;
    for (auto* entries : {&applications_, &interfaces_, &devices_}) {
        for (auto& entry : *entries) {
            if (entry.second.route) {
                routes.push_back(std::move(entry.second.route));
            }
        }
        entries->clear();
    }
    return routes;
}

bool RoutingTable::IsClosed() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return closed_;
}

}  // namespace Tarnweld::Core
