// Decodes log entries from arbitrary bytes, both as a whole message after its
// header and as the payload of one entry item, the way the log server reads
// its input. Every entry that comes out must survive a write and a second read
// unchanged and format without trouble.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "tarnweld/base/BinaryBuffer.h"
#include "tarnweld/core/LogEntry.h"
#include "tarnweld/ipc/ProtocolV1.h"

namespace {

using Tarnweld::BinaryBuffer;
using Tarnweld::Log::LogEntry;
using Tarnweld::Protocols::ProtocolV1;

void CheckRoundTrip(const LogEntry& entry)
{
    ProtocolV1 written;
    written << entry;
    ProtocolV1 read;
    static_cast<BinaryBuffer&>(read) = static_cast<std::string>(written);
    read.GetUint32(true);
    LogEntry again;
    read >> again;
    if (again.GetClient() != entry.GetClient() || again.GetMessage() != entry.GetMessage() ||
        again.GetLogLevel() != entry.GetLogLevel() || again.GetTimestamp() != entry.GetTimestamp() || !read.IsEnd()) {
        __builtin_trap();
    }
    std::ostringstream sink;
    sink << entry << entry.AsFormattedString(LogEntry::kLinePattern);
}

void ReadAll(ProtocolV1& message)
{
    while (!message.IsEnd()) {
        const std::size_t before = message.GetOffset();
        if (LogEntry::IsInProtocol(message)) {
            LogEntry entry;
            message >> entry;
            CheckRoundTrip(entry);
        } else {
            message.GetNexBinaryBuffer();
        }
        if (message.GetOffset() == before) {
            break;
        }
        if (message.GetOffset() < before || message.GetOffset() > message.GetBufferSize()) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // The bytes as the items of a message behind its header.
    ProtocolV1 message;
    static_cast<BinaryBuffer&>(message) = static_cast<std::string>(ProtocolV1()) + bytes;
    message.GetUint32(true);
    ReadAll(message);

    // The bytes as the payload of one log entry item.
    ProtocolV1 single;
    single.AppendBinaryBuffer(LogEntry::kTypeName, BinaryBuffer(bytes));
    single.GetUint32(true);
    LogEntry entry;
    single >> entry;
    if (!single.IsEnd()) {
        __builtin_trap();
    }
    CheckRoundTrip(entry);
    return 0;
}
