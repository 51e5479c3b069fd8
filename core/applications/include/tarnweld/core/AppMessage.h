#pragma once

#include <ostream>
#include <string>

#include "tarnweld/ipc/Interfaces.h"
#include "tarnweld/ipc/ProtocolV1.h"
#include "tarnweld/serializer/Json.h"

namespace Tarnweld {
namespace App {

// A free-text message that applications may exchange. ProtocolV1 item
// "CTarnweldCoreAppMessage" (a nested buffer holding the text), JSON
// {"data":"<text>"}.
class AppMessage {
public:
    static constexpr const char* kProtocolTypeName = "CTarnweldCoreAppMessage";

    AppMessage() = default;
    explicit AppMessage(const std::string& data) : data_(data) {}

    const std::string& GetData() const { return data_; }

    // True when the item at the read position is an application message;
    // does not move.
    static bool IsInProtocol(Protocols::ProtocolV1& protocol);
    // One ProtocolV1 message holding AppMessage(data), sent as one frame.
    static void SendAppMessage(Socket::ZMQ::ISender& socket, const std::string& data);
    // SendAppMessage, then true when the peer answers "OK" (before the
    // socket's receive time-out).
    static bool SendAppMessageAndWait(Socket::ZMQ::IWaitFor& socket, const std::string& data);

private:
    friend Protocols::ProtocolV1& operator>>(Protocols::ProtocolV1& protocol, AppMessage& message);
    friend Serializer::Json& operator>>(Serializer::Json& json, AppMessage& message);

    std::string data_;
};

Protocols::ProtocolV1& operator<<(Protocols::ProtocolV1& protocol, const AppMessage& message);
// The message becomes AppMessage(); when the current item is an application
// message it is read and the position moves past it. A missing or mistyped
// text reads as "".
Protocols::ProtocolV1& operator>>(Protocols::ProtocolV1& protocol, AppMessage& message);
// Replaces the document with {"data":"<text>"}.
Serializer::Json& operator<<(Serializer::Json& json, const AppMessage& message);
// AppMessage() unless the root is an object with a string "data".
Serializer::Json& operator>>(Serializer::Json& json, AppMessage& message);
// "Application message: " followed by the text.
std::ostream& operator<<(std::ostream& stream, const AppMessage& message);

}  // namespace App
}  // namespace Tarnweld
