#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tarnweld/core/Device.h"

namespace Tarnweld::Core {

// When each state of each cached device last took another value. The device
// cache keeps one time of update per device, which every report moves; an
// operator wants to see which state moved. The report handler records every
// report (a report carries the device's whole state map), the cache check
// forgets lost devices, plug-ins read on their own threads: one mutex.
class StateChanges {
public:
    // A state that is new, or whose value, type or unit differ from the last
    // report's, changed at now; one missing from the report is forgotten.
    void Record(const Tarnweld::Device& report, std::uint32_t now);
    void Forget(const std::string& deviceId);
    // State name -> time of its last change; empty for an unknown device.
    std::map<std::string, std::uint32_t> Of(const std::string& deviceId) const;

private:
    struct SState {
        std::string value;  // type, unit and value as text
        std::uint32_t changed = 0;
    };

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::map<std::string, SState>> devices_;  // guarded by mutex_
};

}  // namespace Tarnweld::Core
