#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnweld/core/Event.h"

namespace Tarnweld {

// Devices were discovered, updated or lost. Payload:
// {"device_event":<value>,"id":["<device id>",...]}.
class DeviceEvent : public IEvent {
public:
    static constexpr std::uint32_t kNone = 0;
    static constexpr std::uint32_t kDevicesDiscovered = 1;
    static constexpr std::uint32_t kDevicesUpdated = 2;
    static constexpr std::uint32_t kDevicesLost = 3;

    DeviceEvent() = default;
    DeviceEvent(std::uint32_t value, const std::vector<std::string>& ids) : value_(value), ids_(ids) {}
    DeviceEvent(const DeviceEvent&) = default;
    DeviceEvent& operator=(const DeviceEvent&) = default;
    ~DeviceEvent() = default;

    // Throws the JSON parse exception on text that is not JSON. An integer
    // "device_event" replaces the value (a negative one wraps and is later
    // refused as an unknown kind); the strings of an "id" array are appended
    // to the ids, which are not cleared first. Elements of "id" that are not
    // strings are skipped and counted in GetSkippedIdCount(), so the receiver
    // can report them.
    void Decode(const Event& event) override;
    Event Encode() const override;

    std::uint32_t GetValue() const { return value_; }
    void SetValue(std::uint32_t value) { value_ = value; }
    const std::vector<std::string>& GetIds() const { return ids_; }
    void AddId(const std::string& id) { ids_.push_back(id); }
    // Elements of "id" that the last Decode() skipped because they were not strings.
    std::size_t GetSkippedIdCount() const { return skippedIds_; }

private:
    std::uint32_t value_ = kNone;
    std::vector<std::string> ids_;
    std::size_t skippedIds_ = 0;
};

}  // namespace Tarnweld
