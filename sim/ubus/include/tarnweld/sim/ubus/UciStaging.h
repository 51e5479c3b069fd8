#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarnweld/sim/ubus/UciPackage.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

using TLog = std::function<void(const std::string&)>;

// A staged change as rpcd lists it in "changes": the command, the section,
// then the option and/or the value:
//   ["set", S, TYPE]  ["set", S, O, V]  ["add", S, TYPE]  ["list-add", S, O, V]
//   ["remove", S]  ["remove", S, O]
using TUciChange = std::vector<std::string>;

bool IsWellFormedChange(const TUciChange& change);

// Replays one change on a package the way libuci replays its delta files.
// False when it does not apply (its section or option is gone); the change
// is still listed then, as rpcd lists it.
bool ApplyChange(UciPackage& package, const TUciChange& change);

// Staged changes per configuration, in a folder that survives the daemon
// (one file per configuration, one JSON array per line), or in memory when
// there is no folder.
class UciStaging {
public:
    UciStaging(std::optional<std::filesystem::path> directory, TLog log);

    // Malformed lines are reported and skipped, the way libuci skips them.
    std::vector<TUciChange> Load(const std::string& config) const;
    bool Append(const std::string& config, const std::vector<TUciChange>& changes);
    void Drop(const std::string& config);

private:
    std::optional<std::filesystem::path> directory_;
    TLog log_;
    std::map<std::string, std::string> memory_;  // without a folder: the file contents
};

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
