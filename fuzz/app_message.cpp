// Reads arbitrary bytes as application messages, in both wire forms. The
// first byte picks the form: even for a ProtocolV1 message (the rest, header
// included) walked item by item, odd for a JSON text. Every message read must
// write and read back to the same text, in both forms.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/AppMessage.h"
#include "tarnweld/ipc/ProtocolV1.h"
#include "tarnweld/serializer/Json.h"

namespace {

using Tarnweld::App::AppMessage;
using Tarnweld::Protocols::ProtocolV1;

void Expect(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

void CheckRoundTrips(const AppMessage& message)
{
    ProtocolV1 protocol;
    protocol << message;
    protocol.ResetGetOffset();
    protocol.GetUint32(true);
    Expect(AppMessage::IsInProtocol(protocol));
    AppMessage again;
    protocol >> again;
    Expect(again.GetData() == message.GetData() && protocol.IsEnd());

    Tarnweld::Serializer::Json json;
    json << message;
    Tarnweld::Serializer::Json text;
    text.Deserialize(json.Serialize());
    AppMessage back;
    text >> back;
    Expect(back.GetData() == message.GetData());
}

void ReadFrame(const std::string& bytes)
{
    ProtocolV1 protocol;
    static_cast<Tarnweld::BinaryBuffer&>(protocol) = bytes;
    protocol.GetUint32(true);
    while (!protocol.IsEnd()) {
        const std::size_t before = protocol.GetOffset();
        const bool present = AppMessage::IsInProtocol(protocol);
        Expect(protocol.GetOffset() == before);  // looking does not move
        AppMessage message("stale");
        protocol >> message;
        if (present) {
            CheckRoundTrips(message);
        } else {
            Expect(message.GetData().empty() && protocol.GetOffset() == before);
            protocol.GetNexBinaryBuffer();
        }
        if (protocol.GetOffset() == before) {
            break;  // nothing more can be read
        }
    }
}

void ReadJson(const std::string& text)
{
    Tarnweld::Serializer::Json json;
    try {
        json.Deserialize(text);
    } catch (const Tarnweld::Exception&) {
        return;
    }
    AppMessage message("stale");
    json >> message;
    Expect(message.GetData() != "stale" || text.find("stale") != std::string::npos);
    CheckRoundTrips(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        ReadFrame(rest);
    } else {
        ReadJson(rest);
    }
    return 0;
}
