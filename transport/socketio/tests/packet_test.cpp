#include <gtest/gtest.h>

#include <string>

#include "tarnweld/base/Exception.h"
#include "tarnweld/transport/socketio/Packet.h"

using namespace Tarnweld::Transport::SocketIO;

namespace {

struct SGoodPacket {
    const char* text;
    EPacketType type;
    const char* nsp;
    long long ackId;  // -1: none
    unsigned attachments;
    const char* payload;
};

// Each text decodes to the fields and encodes back to the same text.
const SGoodPacket kGoodPackets[] = {
    {"0", EPacketType::CONNECT, "/", -1, 0, ""},
    {"0{\"token\":\"abc\"}", EPacketType::CONNECT, "/", -1, 0, "{\"token\":\"abc\"}"},
    {"0/admin,{\"sid\":\"x\"}", EPacketType::CONNECT, "/admin", -1, 0, "{\"sid\":\"x\"}"},
    {"1", EPacketType::DISCONNECT, "/", -1, 0, ""},
    {"1/admin,", EPacketType::DISCONNECT, "/admin", -1, 0, ""},
    {"2[\"authorize\",{\"token\":\"dG9r\"}]", EPacketType::EVENT, "/", -1, 0, "[\"authorize\",{\"token\":\"dG9r\"}]"},
    {"2[\"restarting\"]", EPacketType::EVENT, "/", -1, 0, "[\"restarting\"]"},
    {"2[7,\"numbered\"]", EPacketType::EVENT, "/", -1, 0, "[7,\"numbered\"]"},
    {"212[\"echo\",1,2]", EPacketType::EVENT, "/", 12, 0, "[\"echo\",1,2]"},
    {"2/chat,3[\"hi\"]", EPacketType::EVENT, "/chat", 3, 0, "[\"hi\"]"},
    {"30[]", EPacketType::ACK, "/", 0, 0, "[]"},
    {"3/chat,281474976710655[\"x\"]", EPacketType::ACK, "/chat", 281474976710655LL, 0, "[\"x\"]"},
    {"4{\"message\":\"not authorized\"}", EPacketType::CONNECT_ERROR, "/", -1, 0, "{\"message\":\"not authorized\"}"},
    {"4\"refused\"", EPacketType::CONNECT_ERROR, "/", -1, 0, "\"refused\""},
    {"51-[\"file\",{\"_placeholder\":true,\"num\":0}]", EPacketType::BINARY_EVENT, "/", -1, 1,
     "[\"file\",{\"_placeholder\":true,\"num\":0}]"},
    {"62-/up,9[{\"_placeholder\":true,\"num\":0}]", EPacketType::BINARY_ACK, "/up", 9, 2,
     "[{\"_placeholder\":true,\"num\":0}]"},
};

TEST(SocketIOPacket, DecodesAndEncodesTheTable)
{
    for (const auto& row : kGoodPackets) {
        SCOPED_TRACE(row.text);
        const SPacket packet = DecodePacket(row.text);
        EXPECT_EQ(packet.type, row.type);
        EXPECT_EQ(packet.nsp, row.nsp);
        EXPECT_EQ(packet.ackId.has_value(), row.ackId >= 0);
        if (packet.ackId) {
            EXPECT_EQ(*packet.ackId, static_cast<std::uint64_t>(row.ackId));
        }
        EXPECT_EQ(packet.attachments, row.attachments);
        EXPECT_EQ(packet.payload, row.payload);
        // "1/admin," and "1/admin" are the same packet; the encoder writes the comma.
        EXPECT_EQ(EncodePacket(packet), row.text);
    }
}

TEST(SocketIOPacket, RefusesBadPackets)
{
    const char* bad[] = {
        "",                          // nothing
        "7",                         // unknown type
        "x[\"a\"]",                  // not a digit
        "2",                         // event without payload
        "3",                         // ack without payload
        "2{\"a\":1}",                // event payload not an array
        "2[]",                       // event without a name
        "2[{\"a\":1}]",              // event name of the wrong kind
        "2[\"a\"",                   // JSON cut short
        "2[\"a\"] trailing",         // more than one JSON value
        "0[1]",                      // connect with an array
        "0\"text\"",                 // connect with a string
        "1{}",                       // disconnect with a payload
        "3{}",                       // ack payload not an array
        "4[1]",                      // connect error with an array
        "5[\"a\"]",                  // binary event without an attachment count
        "5x-[\"a\"]",                // bad attachment count
        "51[\"a\"]",                 // attachment count without '-'
        "599999-[\"a\"]",            // too many attachments
        "21234567890123456[\"a\"]",  // acknowledgement id too long
        "2999999999999999[\"a\"]",   // acknowledgement id too large
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(DecodePacket(text), Tarnweld::Exception);
    }
}

TEST(SocketIOPacket, EnginePackets)
{
    struct SRow {
        const char* text;
        EEngineType type;
        const char* data;
    } rows[] = {
        {"0{\"sid\":\"a\",\"pingInterval\":25000,\"pingTimeout\":20000}", EEngineType::OPEN,
         "{\"sid\":\"a\",\"pingInterval\":25000,\"pingTimeout\":20000}"},
        {"1", EEngineType::CLOSE, ""},
        {"2", EEngineType::PING, ""},
        {"3probe", EEngineType::PONG, "probe"},
        {"42[\"a\"]", EEngineType::MESSAGE, "2[\"a\"]"},
        {"6", EEngineType::NOOP, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const SEnginePacket packet = DecodeEnginePacket(row.text);
        EXPECT_EQ(packet.type, row.type);
        EXPECT_EQ(packet.data, row.data);
        EXPECT_EQ(EncodeEnginePacket(packet), row.text);
    }
    EXPECT_THROW(DecodeEnginePacket(""), Tarnweld::Exception);
    EXPECT_THROW(DecodeEnginePacket("7"), Tarnweld::Exception);
    EXPECT_THROW(DecodeEnginePacket("b"), Tarnweld::Exception);
}

}  // namespace
