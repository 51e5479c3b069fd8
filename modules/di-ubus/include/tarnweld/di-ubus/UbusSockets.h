/*
 * Declares the ZeroMQ messaging inside the ubus module. A shared base owns one socket with its
 * address, type and state flags, and three classes build on it: one sends messages tagged with a
 * code, the other two are the sending and answering ends of a command channel. Both addresses are
 * inproc, so two ends meet only if their sockets come from the same zmq context. Users work
 * through the abstract interfaces and bracket their traffic with InitCommunication and
 * CleanupCommunication.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "tarnweld/di-ubus/Commands.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Ubus {

extern const char* const kModuleSocketAddress;   // "inproc://TarnweldUbus"
extern const char* const kCommandSocketAddress;  // "inproc://TarnweldUbusCommands"

// The 32-bit underlying type lets a code fit the four bytes that HostUint32 produces.
enum eMessageCode : std::uint32_t {
    READY = 0,
    CONNECTED = 1,
    DISCONNECTED = 2,
    LOG = 3,
    DATA = 4,
    NOTIFICATION = 5,
    EVENT = 6,
    RESERVED = 7,
};

enum eMessageSource : std::uint32_t { SOURCE_UCI = 0 };

enum eLogLevel : std::uint32_t { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARN = 2, LOG_ERROR = 3, LOG_FATAL = 4 };

// 4 bytes in the host's byte order (the sockets never leave the process).
std::string HostUint32(std::uint32_t value);
std::uint32_t ReadHostUint32(const std::string& bytes);

// ZeroMQ sockets must not be used by two threads at once and no lock is declared here, so keep an
// object on one thread or guard it from outside, as CommandSender does with its mutex.
class UbusBaseSocketCommunication {
public:
    UbusBaseSocketCommunication(zmq::context_t& context, const std::string& address, zmq::socket_type type);
    virtual ~UbusBaseSocketCommunication() = default;

    void InitSockets(bool bind);
    void CleanupSockets();
    // False when the send would have to wait.
    bool SendMultipart(const std::vector<std::string>& parts, zmq::send_flags flags);
    bool RecvMultipart(std::vector<std::string>& parts, zmq::recv_flags flags);
    bool SendStr(const std::string& text, zmq::send_flags flags);
    std::optional<std::string> RecvStr(zmq::recv_flags flags);
    void SetSocketRecvTimeout(int ms);
    void SetSocketSendTimeout(int ms);
    void SetSocketLingerTime(int ms);
    // The reference dangles once RecreateSocket has replaced the socket, so fetch it again instead
    // of storing it.
    zmq::socket_t& Socket() { return *socket_; }

protected:
    // Replaces the socket by a fresh one of the same kind (not connected).
    void RecreateSocket();

    std::string address_;
    // Held by reference, so the context must outlive this object.
    zmq::context_t& context_;
    zmq::socket_type type_;
    std::unique_ptr<zmq::socket_t> socket_;
    bool bound_ = false;
    bool open_ = false;
};

class IWrapperCommunicationInterface {
public:
    virtual ~IWrapperCommunicationInterface() = default;
    virtual void InitCommunication() = 0;
    virtual void CleanupCommunication() = 0;
    virtual void SendMessage(eMessageCode code) = 0;
    // The parts come by non-const reference, so an implementation may change the caller's vector.
    virtual void SendMessage(eMessageCode code, std::vector<std::string>& parts) = 0;
    virtual void SendLogMessage(const std::string& text, eLogLevel level) = 0;
    virtual void SendUciMessage(std::uint8_t entryId, const std::string& json) = 0;
};

// Private inheritance hides the raw socket calls from users, who reach only the interface.
class WrapperSocketCommunication : public IWrapperCommunicationInterface, private UbusBaseSocketCommunication {
public:
    WrapperSocketCommunication(zmq::context_t& context, const std::string& address);
    void InitCommunication() override;
    void CleanupCommunication() override;
    void SendMessage(eMessageCode code) override;
    void SendMessage(eMessageCode code, std::vector<std::string>& parts) override;
    void SendLogMessage(const std::string& text, eLogLevel level) override;
    void SendUciMessage(std::uint8_t entryId, const std::string& json) override;
};

class UbusCommandSocketSender : public IUbusCommandSender, private UbusBaseSocketCommunication {
public:
    UbusCommandSocketSender(zmq::context_t& context, const std::string& address);
    void InitCommunication() override;
    void CleanupCommunication() override;
    void SetAwaitReplyTimeout(int ms) override;
    std::optional<std::string> SendCommand(const UbusCommand& command) override;

private:
    void Configure();
    int replyTimeoutMs_ = 2000;
};

class IUbusCommandReceiver {
public:
    virtual ~IUbusCommandReceiver() = default;
    virtual void InitCommunication() = 0;
    virtual void CleanupCommunication() = 0;
    virtual std::optional<UbusCommand> ReceiveCommand() = 0;
    virtual void Reply(const std::string& text) = 0;
};

// When polled through its descriptor, a ZeroMQ socket signals edge-triggered: a wake-up says that
// its state may have changed, not that one message waits. A reader therefore has to call
// ReceiveCommand until it comes back empty, or queued commands can be left lying.
class UbusCommandSocketReceiver : public IUbusCommandReceiver, private UbusBaseSocketCommunication {
public:
    UbusCommandSocketReceiver(zmq::context_t& context, const std::string& address);
    void InitCommunication() override;
    void CleanupCommunication() override;
    std::optional<UbusCommand> ReceiveCommand() override;
    void Reply(const std::string& text) override;
    // For polling: the socket's file descriptor.
    int FileDescriptor();
};

}  // namespace Ubus
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
