/*
 * Turns a log entry into readable text, and into a typed binary item and back. Formatting copies
 * the pattern and fills in one placeholder after another. The two ProtocolV1 operators mirror each
 * other, so a change to the order or width of the fields in one must be made in the other, and in
 * every peer that exchanges such items.
 */
#include "tarnweld/core/LogEntry.h"

#include <chrono>

#include "tarnweld/base/BinaryBuffer.h"

namespace Tarnweld {
namespace Log {

namespace {

std::int64_t SecondsNow()
{
    // The cast drops the fraction, so entries made within the same second carry equal timestamps.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void ReplaceAll(std::string& text, const std::string& placeholder, const std::string& value)
{
    std::string::size_type position = text.find(placeholder);
    while (position != std::string::npos) {
        text.replace(position, placeholder.size(), value);
        // Resumes behind the inserted value, so a value holding its own placeholder cannot loop:
        // "x%MESSAGE%" inserted at 0 continues at 10. The placeholder must not be empty, as find()
        // would then keep matching.
        position = text.find(placeholder, position + value.size());
    }
}

}  // namespace

LogEntry::LogEntry() : LogEntry(std::string(), std::string(), LogLevel::NONE) {}

LogEntry::LogEntry(const std::string& client, const std::string& message, LogLevel::ELogLevel level)
    : LogEntry(client, message, level, SecondsNow())
{
}

LogEntry::LogEntry(const std::string& client, const std::string& message, LogLevel::ELogLevel level,
                   std::int64_t timestamp)
    : client_(client), timestamp_(timestamp), message_(message), level_(level)
{
}

std::string LogEntry::AsFormattedString(const std::string& pattern) const
{
    std::string text = pattern;
    ReplaceAll(text, "%LEVEL%", LogLevel::AsString(level_));
    ReplaceAll(text, "%TIMESTAMP%", std::to_string(timestamp_));
    ReplaceAll(text, "%CLIENT%", client_);
    // Goes last, so that no later pass looks into the message: "got %LEVEL%" stays as written.
    ReplaceAll(text, "%MESSAGE%", message_);
    return text;
}

bool LogEntry::IsInProtocol(Protocols::ProtocolV1& protocol)
{
    return protocol.CheckCurrentBufferType(kTypeName);
}

Protocols::ProtocolV1& operator<<(Protocols::ProtocolV1& protocol, const LogEntry& entry)
{
    BinaryBuffer payload(BinaryBuffer::kDefaultCapacity);
    // The level goes out as one byte; values above 255 cannot be ours.
    payload.Append(static_cast<unsigned char>(entry.level_));
    // The cast keeps the bit pattern, so a negative timestamp survives the trip and is restored by
    // the cast back when reading.
    payload.Append(static_cast<unsigned long long>(entry.timestamp_));
    payload.Append(entry.client_);
    payload.Append(entry.message_);
    protocol.AppendBinaryBuffer(LogEntry::kTypeName, payload);
    return protocol;
}

Protocols::ProtocolV1& operator>>(Protocols::ProtocolV1& protocol, LogEntry& entry)
{
    if (!LogEntry::IsInProtocol(protocol)) {
        return protocol;
    }
    // This takes the item whatever its type, hence the check before it.
    BinaryBuffer payload = protocol.GetNexBinaryBuffer();
    // A byte outside the table, such as 200, is stored as it came and prints as "NONE".
    entry.level_ = static_cast<LogLevel::ELogLevel>(payload.GetUint8(true));
    entry.timestamp_ = static_cast<std::int64_t>(payload.GetUint64(true));
    entry.client_ = payload.GetString(true);
    entry.message_ = payload.GetString(true);
    return protocol;
}

std::ostream& operator<<(std::ostream& stream, const LogEntry& entry)
{
    stream << "Level: " << LogLevel::AsString(entry.GetLogLevel()) << std::endl;
    stream << "Timestamp: " << entry.GetTimestamp() << std::endl;
    stream << "Client: " << entry.GetClient() << std::endl;
    stream << "Message: " << entry.GetMessage() << std::endl;
    return stream;
}

}  // namespace Log
}  // namespace Tarnweld
