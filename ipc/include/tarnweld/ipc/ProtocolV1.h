#pragma once

#include <cstdint>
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

private:
    bool ConsumeHeader();
};

}  // namespace Protocols
}  // namespace Tarnweld
