#include "StateChanges.h"

#include <sstream>

namespace Tarnweld::Core {

namespace {

std::string Fingerprint(const DeviceProperty& property)
{
    std::ostringstream text;
    text << static_cast<std::uint32_t>(property.Type()) << '|' << property.Unit() << '|' << property;
    return text.str();
}

}  // namespace

void StateChanges::Record(const Tarnweld::Device& report, std::uint32_t now)
{
    std::map<std::string, SState> states;
    std::lock_guard<std::mutex> guard(mutex_);
    const auto known = devices_.find(report.GetId());
    for (const auto& [name, property] : report.States()) {
        SState state{Fingerprint(property), now};
        if (known != devices_.end()) {
            const auto before = known->second.find(name);
            if (before != known->second.end() && before->second.value == state.value) {
                state.changed = before->second.changed;
            }
        }
        states.emplace(name, std::move(state));
    }
    devices_[report.GetId()] = std::move(states);
}

void StateChanges::Forget(const std::string& deviceId)
{
    std::lock_guard<std::mutex> guard(mutex_);
    devices_.erase(deviceId);
}

std::map<std::string, std::uint32_t> StateChanges::Of(const std::string& deviceId) const
{
    std::map<std::string, std::uint32_t> times;
    std::lock_guard<std::mutex> guard(mutex_);
    const auto known = devices_.find(deviceId);
    if (known != devices_.end()) {
        for (const auto& [name, state] : known->second) {
            times.emplace(name, state.changed);
        }
    }
    return times;
}

}  // namespace Tarnweld::Core
