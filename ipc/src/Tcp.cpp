#include "tarnweld/ipc/Tcp.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <zmq.h>

#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

TcpServer::TcpServer(const PathTcp& path) : Base(ZMQ_STREAM)
{
    // Sends never wait. A peer that has closed while its close notice is
    // still unread here keeps its connection in the library until the notice
    // is read; a send to it that waited would wait for ever, since nothing is
    // read meanwhile. Such a send gives up at once instead.
    SetSendTimeout(0);
    Open(path.GetAddress(), true);
}

TcpServer::TcpServer(const std::string& host, unsigned short port) : TcpServer(PathTcp(host, port, true)) {}

TcpServer::TcpServer(unsigned short port) : TcpServer("*", port) {}

bool TcpServer::Send(const std::string& data)
{
    return ISendMore::DefaultSend(data);
}

std::string TcpServer::Receive()
{
    return DefaultReceive();
}

std::string TcpServer::WaitRequest(std::string& client)
{
    bool more = false;
    client = ReceiveFrame(more);
    if (!more) {
        // A time-out; a stream socket never delivers an id on its own.
        client.clear();
        return std::string();
    }
    return ReceiveFrame(more);
}

std::string TcpServer::WaitRequest(std::string& client, std::string& peerAddress)
{
    peerAddress.clear();
    bool more = false;
    client = ReceiveFrame(more);
    if (!more) {
        client.clear();
        return std::string();
    }
    // The data frame carries the connection's properties, the peer address
    // among them.
    zmq_msg_t message;
    zmq_msg_init(&message);
    if (zmq_msg_recv(&message, GetZmqSocket(), 0) < 0) {
        const int error = zmq_errno();
        zmq_msg_close(&message);
        if (error == EAGAIN) {
            return std::string();
        }
        throw Exception("IReceiver", zmq_strerror(error));
    }
    std::string data(static_cast<const char*>(zmq_msg_data(&message)), zmq_msg_size(&message));
    const char* address = zmq_msg_gets(&message, "Peer-Address");
    if (address != nullptr) {
        peerAddress = address;
    }
    zmq_msg_close(&message);
    return data;
}

bool TcpServer::SendResponse(const std::string& client, const std::string& response, bool close)
{
    // Without the id frame the next frame would be taken as an id.
    if (!SendMore(client)) {
        return false;
    }
    // The stream socket ignores the more flag on the data frame.
    SendMore(response);
    if (close) {
        CloseConnection(client);
    }
    return true;
}

void TcpServer::CloseConnection(const std::string& client)
{
    if (SendMore(client)) {
        SendMore(std::string());
    }
}

namespace {

std::string NewConnectionId()
{
    static std::atomic<unsigned> counter{0};
    // Routing ids must not start with a zero byte (reserved by the library).
    return "tcp-client-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

TcpClient::TcpClient(const PathTcp& path) : Base(ZMQ_STREAM)
{
    ConnectTo(path.GetAddress());
}

TcpClient::TcpClient(const std::string& host, unsigned short port) : TcpClient(PathTcp(host, port, false)) {}

void TcpClient::ConnectTo(const std::string& address)
{
    const std::string id = NewConnectionId();
    SetOption(ZMQ_CONNECT_ROUTING_ID, id.data(), id.size());
    SetOption(ZMQ_ROUTING_ID, id.data(), id.size());
    Open(address, false);
    connectionId_ = GetIdentity();
}

bool TcpClient::Send(const std::string& data)
{
    try {
        if (!SendMore(connectionId_)) {
            return false;  // would block; the data must not go out as an id
        }
    } catch (const zmq::error_t& error) {
        // Send reports failures as the system's own error, whichever frame failed.
        throw Exception("ISender", error.what());
    }
    return ISendMore::DefaultSend(data);
}

std::string TcpClient::Receive()
{
    bool more = false;
    ReceiveFrame(more);
    if (!more) {
        return std::string();
    }
    return ReceiveFrame(more);
}

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
