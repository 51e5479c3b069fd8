/*
 * Pins down the byte layout of ProtocolV1 messages and the way they are read back. A message is a
 * five-byte header, the tag 0x05 and a 32-bit number, followed by pairs of a tagged type id and a
 * payload buffer. The tests fill messages with AppendBinaryBuffer, pass them through sockets or
 * Load, and walk the pairs either by hand, with CheckCurrentBufferType and GetNexBinaryBuffer, or
 * through ForEach. Numbers are in host byte order, so the expected bytes are built with HostOrder.
 */
#include "tarnweld/ipc/ProtocolV1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TestEndpoints.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/ipc/Sockets.h"

using Tarnweld::BinaryBuffer;
using Tarnweld::Protocols::ProtocolV1;
using namespace Tarnweld::Socket::ZMQ;

namespace {

// A 32-bit number as the host stores it; the literal is given big-endian, as on the target.
std::string HostOrder(std::uint32_t value)
{
    // Shifting gives the same four bytes on any host: 0x00505631 becomes 00 50 56 31, and a
    // little-endian host then reverses them to 31 56 50 00.
    const unsigned char bigEndian[4] = {static_cast<unsigned char>(value >> 24),
                                        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 8),
                                        static_cast<unsigned char>(value)};
    std::string bytes(reinterpret_cast<const char*>(bigEndian), 4);
    const std::uint16_t one = 1;
    unsigned char first = 0;
    // The lowest-addressed byte of the number 1 is 1 on a little-endian host and 0 on a big-endian
    // one.
    std::memcpy(&first, &one, 1);
    if (first == 1) {
        std::reverse(bytes.begin(), bytes.end());
    }
    return bytes;
}

const std::string kHeader = "\x05" + HostOrder(0x00505631);

BinaryBuffer Payload(const std::string& text)
{
    BinaryBuffer payload;
    payload.Append(text);
    return payload;
}

// A missing throw comes back as ordinary text, so the caller's comparison fails and prints it.
// Exceptions of other types pass through.
std::string ExceptionText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Tarnweld::Exception& error) {
        return error.what();
    }
    return "no exception";
}

}  // namespace

TEST(ProtocolV1, HeaderAndPairsHaveExactBytes)
{
    ProtocolV1 message;
    EXPECT_EQ(static_cast<std::string>(message), kHeader);
    // The header alone counts as empty, although the buffer already holds five bytes.
    EXPECT_TRUE(message.IsEmpty());

    message.AppendBinaryBuffer("CTarnweldCoreEvent", BinaryBuffer());
    // An empty payload still takes a full pair: tag and type id are five bytes, tag 0x01 and the
    // length zero another five. With the header that makes the 15 bytes checked below.
    EXPECT_EQ(static_cast<std::string>(message), kHeader + "\x05" + HostOrder(0x25063F98) + "\x01" + HostOrder(0));
    EXPECT_EQ(message.GetBufferSize(), 15u);
    EXPECT_FALSE(message.IsEmpty());
}

TEST(ProtocolV1, TypeIds)
{
    EXPECT_EQ(ProtocolV1::GetTypeId("CTarnweldCoreDevice"), 395639503u);
    EXPECT_EQ(ProtocolV1::GetTypeId("CTarnweldCoreEvent"), 621166488u);
    // This id is above 2147483647, so ids have to stay unsigned 32-bit values.
    EXPECT_EQ(ProtocolV1::GetTypeId("CTarnweldCoreAppMessage"), 2757631104u);
    EXPECT_EQ(ProtocolV1::GetTypeId("CTarnweldLogEntry"), 32892509u);
    // One extra letter gives 0, the id for unknown names, so a name has to match as a whole and
    // not by its beginning.
    EXPECT_EQ(ProtocolV1::GetTypeId("CTarnweldCoreDevicex"), 0u);
    EXPECT_EQ(ProtocolV1::GetTypeId(""), 0u);
}

TEST(ProtocolV1, ReaderWalksMixedAndUnknownPayloadsOverSocket)
{
    const std::string name = "inproc://" + TarnweldTest::UniqueInprocName("pv1");
    Pull pull(PathFromString(name, true));
    Push push(PathFromString(name, false));
    pull.SetTimeout(2000);

    ProtocolV1 sent;
    sent.AppendBinaryBuffer("CTarnweldCoreDevice", Payload("device"));
    // A name without an id is still written, with type id 0, and its payload stays readable.
    sent.AppendBinaryBuffer("SomethingNew", Payload("unknown"));
    sent.AppendBinaryBuffer("CTarnweldCoreEvent", Payload("event"));
    sent.Send(push);
    EXPECT_TRUE(sent.IsEmpty());  // ready to be filled again

    ProtocolV1 received;
    ASSERT_TRUE(received.Receive(pull));
    // Receive has already consumed the header, so the reader stands at the first type id. Checking
    // the type does not move it; only GetNexBinaryBuffer steps on, past the id and its payload
    // together.
    EXPECT_TRUE(received.CheckCurrentBufferType("CTarnweldCoreDevice"));
    EXPECT_EQ(received.GetNexBinaryBuffer().GetString(true), "device");
    EXPECT_EQ(received.GetCurrentBufferType(), 0u);
    EXPECT_FALSE(received.CheckCurrentBufferType("CTarnweldCoreEvent"));
    EXPECT_EQ(received.GetNexBinaryBuffer().GetString(true), "unknown");
    EXPECT_TRUE(received.CheckCurrentBufferType("CTarnweldCoreEvent"));
    EXPECT_EQ(received.GetNexBinaryBuffer().GetString(true), "event");
    EXPECT_TRUE(received.IsEnd());
    // Reading past the last pair gives an empty buffer and leaves the reader at the end.
    EXPECT_TRUE(received.GetNexBinaryBuffer().IsEmpty());
    EXPECT_TRUE(received.IsEnd());

    // Reuse after Send: the second message carries only its own payload.
    sent.AppendBinaryBuffer("CTarnweldLogEntry", Payload("second"));
    sent.Send(push);
    // Receiving into the same object replaces the old content and starts again at the first pair.
    ASSERT_TRUE(received.Receive(pull));
    EXPECT_TRUE(received.CheckCurrentBufferType("CTarnweldLogEntry"));
    EXPECT_EQ(received.GetNexBinaryBuffer().GetString(true), "second");
    EXPECT_TRUE(received.IsEnd());
}

TEST(ProtocolV1, BadFramesGiveExactErrorsAndClearTheBuffer)
{
    // The frames fail in different places: no tag at all, a tag without its number, the right
    // number with its four bytes reversed, and the right number behind a wrong tag.
    struct Case {
        std::string frame;
        std::string error;
    } cases[] = {
        {"OK", "[ EXCEPTION ] ProtocolV1: incompatible message received"},
        {"\x05", "[ EXCEPTION ] ProtocolV1: incompatible message received"},
        {"\x05" + HostOrder(0x31565000), "[ EXCEPTION ] ProtocolV1: incompatible message received"},
        {"\x06" + HostOrder(0x00505631), "[ EXCEPTION ] ProtocolV1: incompatible message received"},
    };
    const std::string name = "inproc://" + TarnweldTest::UniqueInprocName("pv1-bad");
    Pull pull(PathFromString(name, true));
    Push push(PathFromString(name, false));
    pull.SetTimeout(2000);
    for (const Case& c : cases) {
        ProtocolV1 message;
        push.Send(c.frame);
        EXPECT_EQ(ExceptionText([&] { message.Receive(pull); }), c.error);
        EXPECT_EQ(message.GetBufferSize(), 0u);
    }

    // Nothing more is sent, so a short wait is enough. Silence has its own error text and is not
    // reported as a bad frame.
    pull.SetTimeout(50);
    ProtocolV1 message;
    EXPECT_EQ(ExceptionText([&] { message.Receive(pull); }), "[ EXCEPTION ] ProtocolV1: timeout occured on receive");
    EXPECT_EQ(message.GetBufferSize(), 0u);
}

TEST(ProtocolV1, TruncatedPayloadReadsAsEmpty)
{
    ProtocolV1 full;
    full.AppendBinaryBuffer("CTarnweldCoreDevice", Payload("device"));
    const std::string bytes = static_cast<std::string>(full);
    // Cuts at each length from the bare header up to one byte short of the whole message, so the
    // break falls in the type id as well as in the payload.
    for (std::size_t cut = ProtocolV1::kHeaderSize; cut < bytes.size(); ++cut) {
        ProtocolV1 message;
        // Assigning through the base class puts the raw bytes in without the header check of
        // Receive or Load. The header number then has to be read by hand, so that the reader
        // stands at the type id.
        static_cast<BinaryBuffer&>(message) = bytes.substr(0, cut);
        message.GetUint32(true);
        BinaryBuffer payload = message.GetNexBinaryBuffer();
        EXPECT_TRUE(payload.IsEmpty()) << "cut at " << cut;
    }
}

TEST(ProtocolV1, EnvelopeReceiveKeepsTopicAndChecksHeader)
{
    const std::string name = "inproc://" + TarnweldTest::UniqueInprocName("pv1-env");
    Publish publish(PathFromString(name, true), "core/log");
    Subscribe subscribe(PathFromString(name, false), "core/log");
    subscribe.SetTimeout(20);

    ProtocolV1 message;
    std::string envelope;
    bool received = false;
    // A subscription reaches the publisher asynchronously, and messages published before that are
    // dropped. Sending is therefore repeated, for about two seconds at 20 ms a try.
    for (int attempt = 0; attempt < 100 && !received; ++attempt) {
        // Send empties the message, so each attempt has to fill it again.
        message.AppendBinaryBuffer("CTarnweldLogEntry", Payload("entry"));
        message.Send(publish);
        try {
            received = message.ReceiveWithEnvelope(subscribe, envelope);
        } catch (const Tarnweld::Exception& error) {
            // Nothing arrived yet: the empty frame is not a ProtocolV1 message.
            EXPECT_EQ(std::string(error.what()), "[ EXCEPTION ] ProtocolV1: incompatible message received");
        }
    }
    ASSERT_TRUE(received);
    EXPECT_EQ(envelope, "core/log");
    EXPECT_TRUE(message.CheckCurrentBufferType("CTarnweldLogEntry"));
}

namespace {

// A minimal item type for the reader: an event-typed pair whose payload is one string.
struct TextItem {
    std::string text;
    // ForEach asks this before it takes a pair, so it may only look at the type and must not move
    // the reader.
    static bool IsInProtocol(ProtocolV1& message) { return message.CheckCurrentBufferType("CTarnweldCoreEvent"); }
};

ProtocolV1& operator>>(ProtocolV1& message, TextItem& item)
{
    // Consumes the whole pair, id and payload, which is what moves ForEach forward. A truncated
    // payload reads as empty text.
    item.text = message.GetNexBinaryBuffer().GetString(true);
    return message;
}

// Gives the bytes of one pair without the header, so that pairs can be joined, or cut short,
// behind a single kHeader.
std::string ItemBytes(const std::string& typeName, const std::string& text)
{
    ProtocolV1 one;
    one.AppendBinaryBuffer(typeName, Payload(text));
    return static_cast<std::string>(one).substr(ProtocolV1::kHeaderSize);
}

}  // namespace

TEST(ProtocolV1, ForEachTakesItsTypeStepsOverOthersAndStopsAtAnUnwalkableTail)
{
    const std::string a = ItemBytes("CTarnweldCoreEvent", "a");
    const std::string b = ItemBytes("CTarnweldCoreEvent", "b");
    const std::string device = ItemBytes("CTarnweldCoreDevice", "d");
    const std::string unknown = ItemBytes("SomethingNew", "x");
    std::string stray;  // a bare string where a type id belongs
    {
        BinaryBuffer item;
        item.Append(std::string("stray"));
        stray = static_cast<std::string>(item);
    }
    // A tail that cannot be walked counts once in others and leaves the reader short of the end.
    // In "truncated payload" the second item's id is intact, so it is taken with empty text and
    // the rest counts as 1. In "truncated other" the device pair counts once and its broken tail
    // once more, giving 2. A stray item or an unknown tag byte is stepped over, so the "a" behind
    // it is still found.
    struct Case {
        const char* name;
        std::string items;
        std::vector<std::string> taken;
        int others;
        bool atEnd;
    } cases[] = {
        {"header only", "", {}, 0, true},
        {"mixed", a + device + b + unknown, {"a", "b"}, 2, true},
        {"only others", device + unknown, {}, 2, true},
        {"truncated type id", a + b.substr(0, 3), {"a"}, 1, false},
        {"truncated payload", a + b.substr(0, b.size() - 2), {"a", ""}, 1, false},
        {"truncated other", a + device.substr(0, device.size() - 1), {"a"}, 2, false},
        {"stray item", stray + a, {"a"}, 1, true},
        {"unknown tag byte", std::string("\x7f") + a, {"a"}, 1, true},
    };
    for (const Case& c : cases) {
        ProtocolV1 message;
        message.Load(kHeader + c.items);
        std::vector<std::string> taken;
        int others = 0;
        // The returned count covers only the items handed to the first callback; everything else
        // goes to the second.
        const std::size_t count =
            message.ForEach<TextItem>([&](const TextItem& item) { taken.push_back(item.text); }, [&] { ++others; });
        EXPECT_EQ(taken, c.taken) << c.name;
        EXPECT_EQ(count, c.taken.size()) << c.name;
        EXPECT_EQ(others, c.others) << c.name;
        // IsEnd tells the caller whether the walk covered the whole message or stopped at a
        // damaged tail.
        EXPECT_EQ(message.IsEnd(), c.atEnd) << c.name;
    }
}

TEST(ProtocolV1, LoadRejectsFramesWithoutHeaderAndHandlerErrorsEndTheWalk)
{
    for (const std::string& frame : {std::string(), std::string("OK"), "\x05" + HostOrder(0x31565000)}) {
        ProtocolV1 message;
        EXPECT_EQ(ExceptionText([&] { message.Load(frame); }),
                  "[ EXCEPTION ] ProtocolV1: incompatible message received");
        EXPECT_EQ(message.GetBufferSize(), 0u);
        // After a rejected Load the object can still be walked and simply yields no items.
        EXPECT_EQ(message.ForEach<TextItem>([](const TextItem&) {}), 0u);
    }

    ProtocolV1 message;
    message.Load(kHeader + ItemBytes("CTarnweldCoreEvent", "a") + ItemBytes("CTarnweldCoreEvent", "b"));
    int calls = 0;
    // An exception from the handler leaves ForEach unchanged and ends the walk, so the second item
    // is never handed over and calls stays at 1.
    EXPECT_EQ(ExceptionText([&] {
                  message.ForEach<TextItem>([&](const TextItem&) {
                      ++calls;
                      throw Tarnweld::Exception("handler", "failed");
                  });
              }),
              "[ EXCEPTION ] handler: failed");
    EXPECT_EQ(calls, 1);
}
