// Feeds arbitrary frames to ProtocolV1::Receive and walks the payloads the way
// every reader does.
#include <cstddef>
#include <cstdint>
#include <string>

#include <zmq.h>

#include "tarnweld/base/Exception.h"
#include "tarnweld/ipc/Interfaces.h"
#include "tarnweld/ipc/ProtocolV1.h"

namespace {

// Hands out the fuzz input as the received frame.
class FrameSource : public Tarnweld::Socket::ZMQ::IReceiver {
public:
    FrameSource() : Base(ZMQ_PAIR) {}
    std::string Receive() override { return frame_; }
    void SetFrame(std::string frame) { frame_ = std::move(frame); }

private:
    std::string frame_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FrameSource source;
    source.SetFrame(std::string(reinterpret_cast<const char*>(data), size));

    Tarnweld::Protocols::ProtocolV1 message;
    try {
        message.Receive(source);
    } catch (const Tarnweld::Exception&) {
        if (message.GetBufferSize() != 0) {
            __builtin_trap();  // a refused frame must leave nothing behind
        }
        return 0;
    }
    while (!message.IsEnd()) {
        const std::size_t before = message.GetOffset();
        message.CheckCurrentBufferType("CTarnweldCoreDevice");
        Tarnweld::BinaryBuffer payload = message.GetNexBinaryBuffer();
        payload.GetString(true);
        if (message.GetOffset() == before) {
            break;  // nothing more can be skipped
        }
    }
    return 0;
}
