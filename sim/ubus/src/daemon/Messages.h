#pragma once

// The daemon's side of the line protocol: every message one compact JSON
// object, without the final newline.

#include <cstdint>
#include <optional>
#include <string>

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

std::string ReplyMessage(std::int64_t seq, int status, const std::optional<std::string>& data = std::nullopt);
std::string NotifyMessage(const std::string& object, const std::string& method, const std::string& data);
std::string EventMessage(const std::string& type, const std::string& data);
std::string RemovedMessage(const std::string& object);

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
