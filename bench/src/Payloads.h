#pragma once

// The frames every path carries, built once with the system's own encoders
// so that the hub, the raw ZeroMQ path and the broker move the same bytes.

#include <string>

namespace Tarnweld::Bench {

// Device ids of one width, so that every device's frames have one size.
std::string DeviceId(unsigned scenario, unsigned device);

// A report as a device interface sends it: one device with a type, a long
// cache validity (no device expires during a run) and four states.
std::string ReportFrame(const std::string& deviceId);

// What the hub publishes for a report of a known device: one "updated"
// device event naming it.
std::string UpdatedEventFrame(const std::string& deviceId);

// An application's request for a device's state, and the hub's answer to it
// when the device is cached.
std::string StateRequestFrame(const std::string& deviceId);
std::string CachedReplyFrame(const std::string& deviceId);

}  // namespace Tarnweld::Bench
