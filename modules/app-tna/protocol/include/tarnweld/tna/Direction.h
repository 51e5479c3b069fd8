#pragma once

#include <cstdint>
#include <string>

namespace Tarnweld {
namespace Applications {
namespace TNA {

// Which way a registered tag read went, as the service reports it.
class Direction {
public:
    static constexpr std::uint8_t kIn = 0;      // "IN": entrance
    static constexpr std::uint8_t kOut = 1;     // "OUT": leave
    static constexpr std::uint8_t kNone = 255;  // anything else, stored as "NONE"

    // Exact, case-sensitive: "in" is not "IN".
    explicit Direction(const std::string& text);

    const std::string& GetText() const { return text_; }
    std::uint8_t GetValue() const { return value_; }

    bool operator==(const Direction& other) const { return value_ == other.value_; }
    bool operator!=(const Direction& other) const { return !(*this == other); }

private:
    std::string text_;
    std::uint8_t value_;
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
