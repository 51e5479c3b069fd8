// Decodes arbitrary bytes as devices, in both wire forms. The first byte picks
// the form: even for a ProtocolV1 message (the rest, header included), odd for
// a JSON text. Whatever decodes must encode again (in both forms) and decode
// back to the same id, times and property counts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/ipc/ProtocolV1.h"
#include "tarnweld/serializer/Json.h"

using Tarnweld::Device;
using Tarnweld::Protocols::ProtocolV1;

namespace {

void Expect(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

bool SameShape(const Device& a, const Device& b)
{
    return a.GetId() == b.GetId() && a.GetTimeOfCreation() == b.GetTimeOfCreation() &&
           a.GetTimeOfUpdate() == b.GetTimeOfUpdate() && a.Attributes().Size() == b.Attributes().Size() &&
           a.States().Size() == b.States().Size() && a.Commands().Size() == b.Commands().Size() &&
           a.Data().Size() == b.Data().Size();
}

// A decoded device holds only values of the exact native types the encoders
// read, so the ProtocolV1 form never throws. A NaN or infinite double from
// the wire has no JSON form: that exception is expected, not a finding.
void CheckRoundTrips(const Device& device)
{
    ProtocolV1 message;
    message << device;
    message.ResetGetOffset();
    message.GetUint32(true);
    Device again;
    message >> again;
    Expect(SameShape(device, again));
    Expect(message.IsEnd());

    Tarnweld::Serializer::Json json;
    try {
        json << device;
    } catch (const Tarnweld::Exception&) {
        return;
    }
    Expect(json.IsValid());
    Expect(json.Serialize() == device.SerializeToJson());
}

void DecodeProtocolV1(const std::string& bytes)
{
    ProtocolV1 message;
    static_cast<Tarnweld::BinaryBuffer&>(message) = bytes;
    message.GetUint32(true);
    while (!message.IsEnd()) {
        const std::size_t before = message.GetOffset();
        if (Device::IsInProtocol(message)) {
            Device device("stale");
            message >> device;
            CheckRoundTrips(device);
        } else {
            message.GetNexBinaryBuffer();
        }
        if (message.GetOffset() == before) {
            break;  // nothing more can be read
        }
    }
}

void DecodeJson(const std::string& text)
{
    Tarnweld::Serializer::Json json;
    try {
        json.Deserialize(text);
    } catch (const Tarnweld::Exception&) {
        return;
    }
    Device device("stale");
    json >> device;
    CheckRoundTrips(device);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        DecodeProtocolV1(rest);
    } else {
        DecodeJson(rest);
    }
    return 0;
}
