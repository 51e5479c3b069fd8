/*
 * Packs typed items into one binary message: a magic number, then for each item a type id followed
 * by a nested buffer. Receive(), ReceiveWithEnvelope() and Load() replace the content and consume
 * the magic, which leaves the offset at the first type id for the item methods.
 */
#include "tarnweld/ipc/ProtocolV1.h"

#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace Protocols {

namespace {

struct TypeName {
    const char* name;
    std::uint32_t id;
};

constexpr TypeName kTypeIds[] = {
    {"CTarnweldCoreDevice", 395639503u},
    {"CTarnweldCoreEvent", 621166488u},
    {"CTarnweldCoreAppMessage", 2757631104u},
    {"CTarnweldLogEntry", 32892509u},
};

}  // namespace

ProtocolV1::ProtocolV1() : BinaryBuffer(kDefaultCapacity)
{
    Append(static_cast<unsigned int>(kMagic));
}

std::uint32_t ProtocolV1::GetTypeId(const std::string& typeName)
{
    for (const TypeName& entry : kTypeIds) {
        if (typeName == entry.name) {
            return entry.id;
        }
    }
    // An unlisted name gives 0, and AppendBinaryBuffer() writes that 0 as the type id.
    return 0;
}

void ProtocolV1::AppendBinaryBuffer(const std::string& typeName, const BinaryBuffer& payload)
{
    Append(static_cast<unsigned int>(GetTypeId(typeName)));
    Append(payload);
}

std::uint32_t ProtocolV1::GetCurrentBufferType()
{
    return GetUint32(false);
}

bool ProtocolV1::CheckCurrentBufferType(const std::string& typeName)
{
    return GetCurrentBufferType() == GetTypeId(typeName);
}

BinaryBuffer ProtocolV1::GetNexBinaryBuffer()
{
    // Steps over the type id to reach the payload; with nothing left to skip, the caller gets a
    // fresh buffer.
    if (SkipNextItem(1) != 1) {
        return BinaryBuffer(kDefaultCapacity);
    }
    return GetNestedBuffer(true);
}

bool ProtocolV1::IsEmpty() const
{
    return GetBufferSize() == 0 || GetBufferSize() == kHeaderSize;
}

void ProtocolV1::DiscardData()
{
    ResetBuffer();
    Append(static_cast<unsigned int>(kMagic));
}

void ProtocolV1::Send(Socket::ZMQ::ISender& socket)
{
    socket.Send(static_cast<std::string>(*this));
    // Runs only once Send() has returned, so an exception from it leaves the message in place.
    DiscardData();
}

bool ProtocolV1::ConsumeHeader()
{
    if (GetUint32(true) == kMagic) {
        return true;
    }
    // Emptied before the throw, so a caller that catches cannot go on reading a foreign message.
    // The method never returns false.
    ResetBuffer();
    throw Exception("ProtocolV1", "incompatible message received");
}

bool ProtocolV1::Receive(Socket::ZMQ::IReceiver& socket)
{
    BinaryBuffer::operator=(socket.Receive());
    // The base class test is meant: this class's own IsEmpty() also accepts a buffer of just the
    // header size.
    if (BinaryBuffer::IsEmpty()) {
        ResetBuffer();
        throw Exception("ProtocolV1", "timeout occured on receive");
    }
    return ConsumeHeader();
}

bool ProtocolV1::ReceiveWithEnvelope(Socket::ZMQ::IReceiverWithEnvelope& socket, std::string& envelope)
{
    BinaryBuffer::operator=(socket.ReceiveWithEnvelope(envelope));
    return ConsumeHeader();
}

void ProtocolV1::Load(const std::string& frame)
{
    BinaryBuffer::operator=(frame);
    ConsumeHeader();
}

// matches should only peek, as CheckCurrentBufferType() does, because take or the skip reads the
// item from its type id on. For items A, B, A and a match on A, take runs twice, onOther once, and
// the result is 2.
std::size_t ProtocolV1::ForEachItem(const std::function<bool(ProtocolV1&)>& matches,
                                    const std::function<void(ProtocolV1&)>& take, const std::function<void()>& onOther)
{
    std::size_t taken = 0;
    while (!IsEnd()) {
        const std::size_t before = GetOffset();
        if (matches(*this)) {
            take(*this);
            ++taken;
        } else {
            if (onOther) {
                onOther();
            }
            GetNexBinaryBuffer();
        }
        // If nothing was read in this round, one item is skipped by force; when even that fails
        // the loop ends instead of spinning forever.
        if (GetOffset() == before && SkipNextItem(1) == 0) {
            break;
        }
    }
    return taken;
}

}  // namespace Protocols
}  // namespace Tarnweld
