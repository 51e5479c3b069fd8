/*
 * Checks the text, JSON and ProtocolV1 forms of an application message. The round trips write a
 * message, load the bytes or the JSON text into a second object and read it back there. Targets
 * start out as "stale", so a reader that leaves the old text in place fails.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tarnweld/core/AppMessage.h"
#include "tarnweld/core/Device.h"

using namespace Tarnweld;

TEST(AppMessage, TextAndJsonForms)
{
    const App::AppMessage message("hi");
    std::ostringstream text;
    text << message;
    EXPECT_EQ(text.str(), "Application message: hi");

    Serializer::Json json;
    json << message;
    EXPECT_EQ(json.Serialize(), "{\"data\":\"hi\"}");
}

TEST(AppMessage, RoundTripsThroughProtocolV1AndJson)
{
    // The third text has a zero byte, a quote, a backslash and a newline among its 6 bytes;
    // without the length it would end after "a". The last is longer than the payload's starting
    // capacity of 512.
    const std::string texts[] = {"", "hi", std::string("a\0b\"\\\n", 6), std::string(2000, 'x')};
    for (const std::string& data : texts) {
        SCOPED_TRACE(data.size());
        Protocols::ProtocolV1 message;
        message << App::AppMessage(data);
        Protocols::ProtocolV1 received;
        // Assigning through the base class loads the bytes as they are, so the magic number is
        // still in front and must be read before the first item.
        static_cast<BinaryBuffer&>(received) = static_cast<std::string>(message);
        ASSERT_EQ(received.GetUint32(true), Protocols::ProtocolV1::kMagic);
        ASSERT_EQ(received.GetCurrentBufferType(), 0xA45E1C80u);
        ASSERT_TRUE(App::AppMessage::IsInProtocol(received));
        App::AppMessage decoded("stale");
        received >> decoded;
        EXPECT_EQ(decoded.GetData(), data);
        EXPECT_TRUE(received.IsEnd());

        Serializer::Json json;
        json << App::AppMessage(data);
        Serializer::Json parsed;
        parsed.Deserialize(json.Serialize());
        App::AppMessage fromJson("stale");
        parsed >> fromJson;
        EXPECT_EQ(fromJson.GetData(), data);
    }
}

// Readers skip what is not theirs: another item leaves the message empty and
// the read position where it was; a JSON object without a text gives "".
TEST(AppMessage, ForeignInputReadsAsEmpty)
{
    Protocols::ProtocolV1 message;
    message << Device("d1");
    message << App::AppMessage("after");
    Protocols::ProtocolV1 received;
    static_cast<BinaryBuffer&>(received) = static_cast<std::string>(message);
    received.GetUint32(true);
    // The position just past the magic number, where the device item begins.
    const std::size_t offset = received.GetOffset();
    App::AppMessage decoded("stale");
    received >> decoded;
    EXPECT_EQ(decoded.GetData(), "");
    EXPECT_EQ(received.GetOffset(), offset);
    // The failed read did not move, so the device item is skipped by hand to reach the message
    // behind it.
    received.GetNexBinaryBuffer();
    received >> decoded;
    EXPECT_EQ(decoded.GetData(), "after");

    // A text of the wrong type, a missing one, and a root that is no object: each is turned away
    // by a different check of the reader.
    for (const char* text : {"{\"data\":5}", "{}", "[\"data\"]"}) {
        SCOPED_TRACE(text);
        Serializer::Json json;
        json.Deserialize(text);
        App::AppMessage fromJson("stale");
        json >> fromJson;
        EXPECT_EQ(fromJson.GetData(), "");
    }
}
