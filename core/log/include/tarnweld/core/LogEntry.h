#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "tarnweld/core/LogLevel.h"
#include "tarnweld/ipc/ProtocolV1.h"

namespace Tarnweld {
namespace Log {

// One log line as it travels from a client to the log server and on to the
// consumers of the log publish channel.
class LogEntry {
public:
    // Type name of the entry's payload inside a ProtocolV1 message.
    static constexpr const char* kTypeName = "CTarnweldLogEntry";
    // The line printed by the server and by clients that log to the console.
    static constexpr const char* kLinePattern = "[ %LEVEL% ]\t%TIMESTAMP%\t%CLIENT%:\t%MESSAGE%\n";

    // Empty client and message, level NONE, timestamp now.
    LogEntry();
    // Timestamp now (seconds since the epoch).
    LogEntry(const std::string& client, const std::string& message, LogLevel::ELogLevel level);
    LogEntry(const std::string& client, const std::string& message, LogLevel::ELogLevel level, std::int64_t timestamp);
    virtual ~LogEntry() = default;

    LogEntry(const LogEntry&) = default;
    LogEntry(LogEntry&&) = default;
    LogEntry& operator=(const LogEntry&) = default;
    LogEntry& operator=(LogEntry&&) = default;

    LogLevel::ELogLevel GetLogLevel() const { return level_; }
    const std::string& GetClient() const { return client_; }
    const std::string& GetMessage() const { return message_; }
    std::int64_t GetTimestamp() const { return timestamp_; }

    // Replaces %LEVEL%, %TIMESTAMP%, %CLIENT% and %MESSAGE% in that order.
    // Inserted text is never scanned again, so a message may itself contain
    // a placeholder and comes out unchanged.
    std::string AsFormattedString(const std::string& pattern) const;

    // True when the item at the read position is a log entry; does not move.
    static bool IsInProtocol(Protocols::ProtocolV1& protocol);

    friend Protocols::ProtocolV1& operator<<(Protocols::ProtocolV1& protocol, const LogEntry& entry);
    friend Protocols::ProtocolV1& operator>>(Protocols::ProtocolV1& protocol, LogEntry& entry);

private:
    std::string client_;
    std::int64_t timestamp_;
    std::string message_;
    LogLevel::ELogLevel level_;
};

// Appends the entry as one item.
Protocols::ProtocolV1& operator<<(Protocols::ProtocolV1& protocol, const LogEntry& entry);
// Reads the item at the read position into the entry and moves past it when it
// is a log entry; otherwise leaves both unchanged. Elements missing from or
// malformed in the payload read as empty text and zero.
Protocols::ProtocolV1& operator>>(Protocols::ProtocolV1& protocol, LogEntry& entry);

// Four lines: level, timestamp, client and message, each flushed.
std::ostream& operator<<(std::ostream& stream, const LogEntry& entry);

}  // namespace Log
}  // namespace Tarnweld
