#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Tarnweld::Core {

class Route;

// Who is registered with the hub and what is running for them: the routes
// of the registered applications, interfaces and devices, and which
// interface registered each device. Safe to use from several threads.
//
// Registration takes two steps. Reserve() claims the id (a second
// reservation of it is refused from then on), the caller builds the route
// outside the table's lock, and Commit() stores it; Cancel() gives up a
// reservation whose route could not be built. A reserved id is not yet
// registered: lookups and removals do not see it.
//
// Close() ends the table's life: it hands over every route and refuses
// every reservation and commit from then on, so that no registration that
// arrives while the hub goes down leaves a running route behind.
class RoutingTable {
public:
    enum class EKind { APPLICATION, INTERFACE, DEVICE };
    using TRoute = std::shared_ptr<Route>;

    RoutingTable();

    // False when the id is reserved or registered, or the table is closed.
    // The owner is the interface that registers a device; empty otherwise.
    bool Reserve(EKind kind, const std::string& id, const std::string& owner = "");
    // Stores the route of a reservation. False when there is no reservation
    // any more (the table was closed meanwhile): the route was not stored and
    // the caller must close it.
    bool Commit(EKind kind, const std::string& id, TRoute route);
    // Drops a reservation; a registered id is left alone.
    void Cancel(EKind kind, const std::string& id);

    enum class ERemoval { REMOVED, UNKNOWN, NOT_OWNER };
    // Takes a registered id out of the table and hands over its route. For a
    // device, a non-empty owner must be the interface that registered it
    // (NOT_OWNER otherwise, nothing changes); an empty owner accepts any.
    ERemoval Remove(EKind kind, const std::string& id, TRoute& route, const std::string& owner = "");

    // The route of a registered id; empty when the id is not registered.
    TRoute Find(EKind kind, const std::string& id) const;
    // The interface that registered the device; empty when none did.
    std::string OwnerOf(const std::string& deviceId) const;
    // Registered ids of a kind, in no particular order.
    std::vector<std::string> Ids(EKind kind) const;

    // Refuses every later reservation and commit and hands over the routes
    // of every registered id: applications first, then interfaces, then
    // devices. Reservations still open are dropped.
    std::vector<TRoute> Close();
    bool IsClosed() const;

private:
    struct SEntry {
        TRoute route;       // empty while only reserved
        std::string owner;  // devices: the registering interface
    };
    using TEntries = std::unordered_map<std::string, SEntry>;

    TEntries& EntriesOf(EKind kind);
    const TEntries& EntriesOf(EKind kind) const;

    mutable std::mutex mutex_;  // guards everything below
    TEntries applications_;
    TEntries interfaces_;
    TEntries devices_;
    bool closed_ = false;
};

}  // namespace Tarnweld::Core
