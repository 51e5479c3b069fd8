#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "tarnweld/serializer/Json.h"

namespace Tarnweld {
namespace Modules {

// Named status texts of a module. The module writes them from the hub's
// service thread and from its own worker while the hub's plug-ins read them
// from theirs, so every access goes through the lock.
class IModuleStatus {
public:
    using TStatusEntries = std::unordered_map<std::string, std::string>;

    IModuleStatus() = default;
    IModuleStatus(const IModuleStatus& other);
    IModuleStatus& operator=(const IModuleStatus& other);
    ~IModuleStatus() = default;

    // The status object itself.
    IModuleStatus& GetStatus();
    const IModuleStatus& GetStatus() const;
    // A copy of the entries, taken under the lock.
    TStatusEntries GetStatusEntries() const;

    void SetStatusEntry(const std::string& key, const std::string& value);
    void RemoveStatusEntry(const std::string& key);

private:
    mutable std::mutex statusMutex_;  // guards status_
    TStatusEntries status_;
};

// Appends one string member per entry to the document's root object; members
// already there stay, even one of the same name. Throws
// Exception("IModuleStatus", ...) when the root is not an object.
Serializer::Json& operator<<(Serializer::Json& json, const IModuleStatus& status);

}  // namespace Modules
}  // namespace Tarnweld
