#pragma once

#include <cstdint>
#include <string>

namespace Tarnweld {
namespace Log {

// A severity with its name. The numeric order is the severity order; the value
// travels as one byte, so anything up to 255 may arrive from a peer and names
// as "NONE" when it is not one of ours.
class LogLevel {
public:
    enum ELogLevel : std::uint32_t {
        NONE = 0,
        ALL = 1,
        TRACE = 2,
        DEBUG = 3,
        INFO = 4,
        WARN = 5,
        ERROR = 6,
        FATAL = 7,
        OFF = 8,
    };

    // The name is taken from the level table.
    explicit LogLevel(ELogLevel level);
    // The name is kept as given; the level is the exact (case-sensitive) match, else NONE.
    explicit LogLevel(const std::string& name);

    ELogLevel GetLogLevel() const { return level_; }
    const std::string& GetName() const { return name_; }

    // "NONE" for a value outside the table.
    static std::string AsString(ELogLevel level);
    static std::string AsString(const LogLevel& level);
    // NONE for a name outside the table.
    static ELogLevel AsEnum(const std::string& name);
    static ELogLevel AsEnum(const LogLevel& level);

private:
    ELogLevel level_;
    std::string name_;
};

using ELogLevel = LogLevel::ELogLevel;

}  // namespace Log
}  // namespace Tarnweld
