#pragma once

#include <string>

#include "tarnweld/ipc/Base.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

class ISender : public virtual Base {
public:
    // One frame. True when bytes went out; false when the send would block
    // and for an empty text (the empty frame is still sent).
    virtual bool DefaultSend(const std::string& data);
    virtual bool Send(const std::string& data) = 0;
    ~ISender() override = default;
};

class IReceiver : public virtual Base {
public:
    // One frame; an empty text when the receive time-out expired.
    virtual std::string DefaultReceive();
    virtual std::string Receive() = 0;
    ~IReceiver() override = default;

protected:
    // Receives one frame; more is set when further frames of the message follow.
    std::string ReceiveFrame(bool& more);
};

class ISendMore : public ISender {
public:
    virtual bool SendMore(const std::string& data);
};

class IReceiverWithEnvelope : public IReceiver {
public:
    virtual std::string ReceiveWithEnvelope(std::string& envelope) = 0;
};

class ISenderAndReceiver : public ISender, public IReceiver {};

class IWaitFor : public ISenderAndReceiver {
public:
    // Receives one frame and compares it byte for byte.
    virtual bool WaitFor(const std::string& expected) = 0;
};

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
