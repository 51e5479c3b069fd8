#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "tarnweld/base/BinaryBuffer.h"
#include "tarnweld/ipc/Interfaces.h"

namespace Tarnweld {
namespace Protocols {

// One structured message: the header item (magic "\0PV1" as an unsigned 32-bit
// item) followed by pairs of a 32-bit type id and a nested payload buffer.
class ProtocolV1 : public BinaryBuffer {
public:
    static constexpr std::uint32_t kMagic = 0x00505631;
    static constexpr std::size_t kHeaderSize = 5;

    ProtocolV1();

    // 0 for an unknown type name.
    static std::uint32_t GetTypeId(const std::string& typeName);

    void AppendBinaryBuffer(const std::string& typeName, const BinaryBuffer& payload);
    std::uint32_t GetCurrentBufferType();
    bool CheckCurrentBufferType(const std::string& typeName);
    // Skips the type id and returns the payload behind it; an empty buffer
    // when there is none.
    BinaryBuffer GetNexBinaryBuffer();

    // True with no bytes or the header only.
    bool IsEmpty() const;
    bool IsEnd() const { return BinaryBuffer::IsEnd(); }
    void DiscardData();

    // Sends the whole message as one frame, then starts a new empty message.
    void Send(Socket::ZMQ::ISender& socket);
    // Replaces the content with one received frame and consumes the header.
    // Throws Exception("ProtocolV1", ...) on a time-out or a frame without header.
    bool Receive(Socket::ZMQ::IReceiver& socket);
    bool ReceiveWithEnvelope(Socket::ZMQ::IReceiverWithEnvelope& socket, std::string& envelope);
    // Replaces the content with `frame` and consumes the header. A frame
    // without header (an empty one included) throws
    // Exception("ProtocolV1", "incompatible message received") and leaves
    // the message empty.
    void Load(const std::string& frame);

    // Walks the items from the current position to the end. An item that
    // `matches` accepts is consumed by `take` (type id and payload); any
    // other item is shown to `onOther`, when given, and stepped over. The
    // walk stops at the end or at an item that can be neither taken nor
    // stepped over (a truncated or foreign tail). Exceptions of the
    // callbacks end the walk and propagate. Returns the items taken.
    std::size_t ForEachItem(const std::function<bool(ProtocolV1&)>& matches,
                            const std::function<void(ProtocolV1&)>& take,
                            const std::function<void()>& onOther = nullptr);

    // ForEachItem for one item type: `Item` has a static
    // IsInProtocol(ProtocolV1&) and an operator>> from ProtocolV1; `handler`
    // gets every decoded item in order.
    template <typename Item, typename Handler>
    std::size_t ForEach(Handler&& handler, const std::function<void()>& onOther = nullptr)
    {
        return ForEachItem([](ProtocolV1& message) { return Item::IsInProtocol(message); },
                           [&handler](ProtocolV1& message) {
                               Item item;
                               message >> item;
                               handler(item);
                           },
                           onOther);
    }

private:
    bool ConsumeHeader();
};

}  // namespace Protocols
}  // namespace Tarnweld
