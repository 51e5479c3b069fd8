#pragma once

#include <cstdint>

#include "tarnweld/core/Event.h"

namespace Tarnweld {

// The hub's service started or is stopping. Payload: {"service_event":<value>}.
class ServiceEvent : public IEvent {
public:
    static constexpr std::int32_t kNone = 0;
    static constexpr std::int32_t kServiceStart = 1;
    static constexpr std::int32_t kServiceStop = 2;

    ServiceEvent() = default;
    explicit ServiceEvent(std::int32_t value) : value_(value) {}
    ServiceEvent(const ServiceEvent&) = default;
    ServiceEvent& operator=(const ServiceEvent&) = default;
    ~ServiceEvent() = default;

    // Throws the JSON parse exception on text that is not JSON; a root of
    // another shape, or a "service_event" that is not a 32-bit integer, leaves
    // the value as it was. The event's type plays no part.
    void Decode(const Event& event) override;
    Event Encode() const override;

    std::int32_t GetValue() const { return value_; }
    void SetValue(std::int32_t value) { value_ = value; }

private:
    std::int32_t value_ = kNone;
};

}  // namespace Tarnweld
