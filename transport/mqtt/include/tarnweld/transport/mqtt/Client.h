#pragma once

#include <memory>
#include <string>

#include "tarnweld/transport/mqtt/Context.h"

namespace Tarnweld::Transport::MQTT {

// The library's error text for a result code. For code 14 (a system error)
// "14 / <errno> [ <system text> ]", reading errno, so call it right after the
// failing call; otherwise "<code> - <library text>".
std::string ErrorMessage(int code);

// Operations on a Context. Failures throw Exception("MQTT", ...) whose text
// ends in ". Reason: " + ErrorMessage(code); nothing is retried here, the
// library's network thread reconnects on its own after Listen.
class Client {
public:
    // Initialises the MQTT library for the process (counted: the last Client
    // or Context to go cleans it up).
    Client();
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // "major.minor.revision" of the MQTT library.
    const std::string& GetVersion() const;

    void SetCallbacks(Context& context);
    void Connect(Context& context);
    void Listen(Context& context);
    void Disconnect(Context& context);

    // Empty messages and topics are refused with false, without a library call;
    // so is a publish on a context without a library client.
    bool Publish(Context& context, const std::string& message, const std::string& topic);
    bool Subscribe(Context& context, const std::string& topic);
    bool Unsubscribe(Context& context, const std::string& topic);

private:
    std::unique_ptr<LibraryUse> library_;
    std::string version_;
};

}  // namespace Tarnweld::Transport::MQTT
