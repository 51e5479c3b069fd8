// Reads arbitrary bytes as an Engine.IO packet and, when it is a message, as
// the Socket.IO packet inside. Whatever decodes must encode and decode again
// to the same fields.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tarnweld/base/Exception.h"
#include "tarnweld/transport/socketio/Packet.h"

using namespace Tarnweld::Transport::SocketIO;

namespace {

void Expect(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    SEnginePacket engine;
    try {
        engine = DecodeEnginePacket(text);
    } catch (const Tarnweld::Exception&) {
        return 0;
    }
    Expect(EncodeEnginePacket(engine) == text);
    if (engine.type != EEngineType::MESSAGE) {
        return 0;
    }
    SPacket packet;
    try {
        packet = DecodePacket(engine.data);
    } catch (const Tarnweld::Exception&) {
        return 0;
    }
    SPacket again;
    try {
        again = DecodePacket(EncodePacket(packet));
    } catch (const Tarnweld::Exception&) {
        Expect(false);
    }
    Expect(again.type == packet.type);
    Expect(again.nsp == packet.nsp);
    Expect(again.ackId == packet.ackId);
    Expect(again.attachments == packet.attachments);
    Expect(again.payload == packet.payload);
    return 0;
}
