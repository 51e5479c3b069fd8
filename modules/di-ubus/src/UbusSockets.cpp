/*
 * Carries messages over in-process ZeroMQ sockets on two separate channels: a PAIR socket that
 * pushes status, log and UCI data, and a REQ/REP pair that takes a command across and brings its
 * answer back. A shared base holds the socket, its address and an open flag, while the concrete
 * classes choose the socket type and whether to bind or connect. The command sender blocks for one
 * reply per command; the receiver polls without blocking and must answer each command before it
 * can take another.
 */
#include "tarnweld/di-ubus/UbusSockets.h"

#include <cstring>

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Ubus {

// An inproc name is visible only inside one ZeroMQ context, so both ends of a channel must be
// built with the same context_t.
const char* const kModuleSocketAddress = "inproc://TarnweldUbus";
const char* const kCommandSocketAddress = "inproc://TarnweldUbusCommands";

namespace {

// Bounds how long undelivered messages can hold up termination of the context after a command
// socket is closed.
constexpr int kCommandLingerMs = 1000;
constexpr int kReplyTimeoutMs = 2000;

}  // namespace

// Keeps the machine's own byte order, which is enough because both ends share a process: 1 becomes
// 01 00 00 00 on a little-endian machine.
std::string HostUint32(std::uint32_t value)
{
    std::string bytes(sizeof value, '\0');
    std::memcpy(&bytes[0], &value, sizeof value);
    return bytes;
}

// A short string fills only the first bytes of a zeroed value, and bytes past the fourth are
// ignored. A caller that needs exactly four must check the size itself, as ReceiveCommand does.
std::uint32_t ReadHostUint32(const std::string& bytes)
{
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
    return value;
}

UbusBaseSocketCommunication::UbusBaseSocketCommunication(zmq::context_t& context, const std::string& address,
                                                         zmq::socket_type type)
    : address_(address), context_(context), type_(type), socket_(std::make_unique<zmq::socket_t>(context, type))
{
}

void UbusBaseSocketCommunication::InitSockets(bool bind)
{
    if (bind) {
        socket_->bind(address_);
    } else {
        socket_->connect(address_);
    }
    // CleanupSockets needs to know whether to undo a bind or a connect. If attaching throws, open_
    // is not set and there is nothing to detach later.
    bound_ = bind;
    open_ = true;
}

// Ends by closing the socket object, which cannot be attached again; RecreateSocket is what builds
// a new one.
void UbusBaseSocketCommunication::CleanupSockets()
{
    if (!open_) {
        return;
    }
    // Cleared before the detach, so a second call returns early even if this one throws.
    open_ = false;
    try {
        if (bound_) {
            socket_->unbind(address_);
        } else {
            socket_->disconnect(address_);
        }
    } catch (const zmq::error_t& error) {
        // The peer's context may already be gone; the socket closes anyway.
        if (error.num() != ENOENT && error.num() != ETERM) {
            throw;
        }
    }
    socket_->close();
}

// The new socket is unattached and has ZeroMQ's default options, so the caller must set timeouts
// and linger again and then call InitSockets.
void UbusBaseSocketCommunication::RecreateSocket()
{
    socket_->set(zmq::sockopt::linger, 0);
    socket_->close();
    socket_ = std::make_unique<zmq::socket_t>(context_, type_);
    open_ = false;
}

// Marks every part but the last with sndmore, so the peer receives one message. False means a part
// could not be queued in the time the flags and send timeout allow; an empty list sends nothing
// and returns true.
bool UbusBaseSocketCommunication::SendMultipart(const std::vector<std::string>& parts, zmq::send_flags flags)
{
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const bool more = index + 1 < parts.size();
        const auto sent = socket_->send(zmq::buffer(parts[index]), more ? flags | zmq::send_flags::sndmore : flags);
        if (!sent) {
            return false;
        }
    }
    return true;
}

bool UbusBaseSocketCommunication::RecvMultipart(std::vector<std::string>& parts, zmq::recv_flags flags)
{
    parts.clear();
    for (;;) {
        zmq::message_t message;
        // ZeroMQ delivers a multipart message whole, so once the first frame has arrived the
        // others can be read without the caller's dontwait.
        const auto received = socket_->recv(message, parts.empty() ? flags : zmq::recv_flags::none);
        if (!received) {
            return false;
        }
        parts.emplace_back(static_cast<const char*>(message.data()), message.size());
        if (!message.more()) {
            return true;
        }
    }
}

bool UbusBaseSocketCommunication::SendStr(const std::string& text, zmq::send_flags flags)
{
    return socket_->send(zmq::buffer(text), flags).has_value();
}

// An empty frame comes back as an empty string; nullopt means that nothing arrived.
std::optional<std::string> UbusBaseSocketCommunication::RecvStr(zmq::recv_flags flags)
{
    zmq::message_t message;
    if (!socket_->recv(message, flags)) {
        return std::nullopt;
    }
    return message.to_string();
}

void UbusBaseSocketCommunication::SetSocketRecvTimeout(int ms)
{
    socket_->set(zmq::sockopt::rcvtimeo, ms);
}

void UbusBaseSocketCommunication::SetSocketSendTimeout(int ms)
{
    socket_->set(zmq::sockopt::sndtimeo, ms);
}

void UbusBaseSocketCommunication::SetSocketLingerTime(int ms)
{
    socket_->set(zmq::sockopt::linger, ms);
}

WrapperSocketCommunication::WrapperSocketCommunication(zmq::context_t& context, const std::string& address)
    : UbusBaseSocketCommunication(context, address, zmq::socket_type::pair)
{
}

void WrapperSocketCommunication::InitCommunication()
{
    InitSockets(false);
}

void WrapperSocketCommunication::CleanupCommunication()
{
    CleanupSockets();
}

void WrapperSocketCommunication::SendMessage(eMessageCode code)
{
    SendMultipart({HostUint32(code)}, zmq::send_flags::none);
}

// Puts the code at the front of the caller's own vector, which stays changed after the call.
void WrapperSocketCommunication::SendMessage(eMessageCode code, std::vector<std::string>& parts)
{
    parts.insert(parts.begin(), HostUint32(code));
    SendMultipart(parts, zmq::send_flags::none);
}

void WrapperSocketCommunication::SendLogMessage(const std::string& text, eLogLevel level)
{
    SendMultipart({HostUint32(LOG), HostUint32(level), text}, zmq::send_flags::none);
}

// The entry id travels as a single raw byte, unlike the four-byte codes before it.
void WrapperSocketCommunication::SendUciMessage(std::uint8_t entryId, const std::string& json)
{
    SendMultipart({HostUint32(DATA), HostUint32(SOURCE_UCI), std::string(1, static_cast<char>(entryId)), json},
                  zmq::send_flags::none);
}

UbusCommandSocketSender::UbusCommandSocketSender(zmq::context_t& context, const std::string& address)
    : UbusBaseSocketCommunication(context, address, zmq::socket_type::req), replyTimeoutMs_(kReplyTimeoutMs)
{
    Configure();
}

void UbusCommandSocketSender::Configure()
{
    SetSocketRecvTimeout(replyTimeoutMs_);
    SetSocketLingerTime(kCommandLingerMs);
}

void UbusCommandSocketSender::InitCommunication()
{
    InitSockets(false);
}

void UbusCommandSocketSender::CleanupCommunication()
{
    CleanupSockets();
}

// The value is stored as well as applied, so that Configure can give it to a replacement socket.
void UbusCommandSocketSender::SetAwaitReplyTimeout(int ms)
{
    replyTimeoutMs_ = ms;
    SetSocketRecvTimeout(ms);
}

// Sends id, argument and then one frame per payload item, and blocks until the reply or the
// timeout. With two payload items the request has four frames.
std::optional<std::string> UbusCommandSocketSender::SendCommand(const UbusCommand& command)
{
    std::vector<std::string> parts = {HostUint32(command.id), command.argument};
    parts.insert(parts.end(), command.payload.begin(), command.payload.end());
    std::optional<std::string> reply;
    if (SendMultipart(parts, zmq::send_flags::dontwait)) {
        reply = RecvStr(zmq::recv_flags::none);
    }
    if (!reply) {
        // A request without its reply leaves the REQ socket waiting for that
        // reply for ever; a fresh socket lets the next command through.
        RecreateSocket();
        Configure();
        InitSockets(false);
    }
    return reply;
}

UbusCommandSocketReceiver::UbusCommandSocketReceiver(zmq::context_t& context, const std::string& address)
    : UbusBaseSocketCommunication(context, address, zmq::socket_type::rep)
{
    SetSocketLingerTime(kCommandLingerMs);
}

void UbusCommandSocketReceiver::InitCommunication()
{
    InitSockets(true);
}

void UbusCommandSocketReceiver::CleanupCommunication()
{
    CleanupSockets();
}

// Returns nothing both when no request is waiting and when a malformed one has just been answered
// here. After a returned command the caller owes exactly one Reply.
std::optional<UbusCommand> UbusCommandSocketReceiver::ReceiveCommand()
{
    std::vector<std::string> parts;
    if (!RecvMultipart(parts, zmq::recv_flags::dontwait)) {
        return std::nullopt;
    }
    if (parts.size() < 2 || parts[0].size() != 4) {
        // A REP socket must answer before it can receive again.
        Reply("Invalid argument");
        return std::nullopt;
    }
    UbusCommand command;
    command.id = static_cast<UbusCommandID>(ReadHostUint32(parts[0]));
    command.argument = parts[1];
    // A request of just two frames is valid and gives an empty payload.
    command.payload.assign(parts.begin() + 2, parts.end());
    return command;
}

void UbusCommandSocketReceiver::Reply(const std::string& text)
{
    SendStr(text, zmq::send_flags::none);
}

// Becoming readable means only that the socket's state may have changed, so a wakeup can still
// find no request.
int UbusCommandSocketReceiver::FileDescriptor()
{
    return Socket().get(zmq::sockopt::fd);
}

}  // namespace Ubus
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
