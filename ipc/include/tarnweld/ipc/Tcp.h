#pragma once

#include <string>

#include "tarnweld/ipc/Interfaces.h"
#include "tarnweld/ipc/Path.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

// Raw TCP through a ZMQ_STREAM socket: ordinary TCP peers (browsers, raw
// sockets) talk to it. Every received message is the peer's connection id
// followed by the bytes that arrived; a connection opened or closed by the
// peer shows as that peer's id with an empty data frame. Each data frame is
// what one read of the connection gave, so a long request may come in
// several frames.
class TcpServer : public ISendMore, public virtual ISenderAndReceiver {
public:
    // Bound on the path's address whatever its bind flag says.
    explicit TcpServer(const PathTcp& path);
    TcpServer(const std::string& host, unsigned short port);
    // Every local interface.
    explicit TcpServer(unsigned short port);

    // Single frames, as on every socket; SendMore is ISendMore's.
    bool Send(const std::string& data) override;
    std::string Receive() override;

    // The bytes of one received message; client gets the connection id.
    // A receive time-out gives two empty texts.
    std::string WaitRequest(std::string& client);
    // The same, and peerAddress gets the peer's IP address as the library
    // saw it when the connection was accepted ("127.0.0.1"); empty when the
    // library did not say.
    std::string WaitRequest(std::string& client, std::string& peerAddress);

    // Sends response to the connection, then closes it when close is set.
    // A connection that is already gone raises zmq::error_t (EHOSTUNREACH);
    // one whose peer has closed and whose close notice is not read yet takes
    // nothing (the response is dropped; sends on this socket never wait):
    // false then.
    bool SendResponse(const std::string& client, const std::string& response, bool close);

    // Closes the TCP connection: an empty data frame is the stream socket's
    // close request. The library completes the close while the socket is
    // next used on its thread (a poll or receive), as a serving loop does.
    void CloseConnection(const std::string& client);
};

// A ZMQ_STREAM socket connected to one TCP server.
class TcpClient : public ISendMore, public virtual ISenderAndReceiver {
public:
    explicit TcpClient(const PathTcp& path);
    TcpClient(const std::string& host, unsigned short port);

    // The connection id, then the data. An empty text closes the connection
    // (completed as for TcpServer::CloseConnection). Failures other than
    // would-block throw Exception("ISender", ...). When the server hangs up,
    // the library connects again under the same id.
    bool Send(const std::string& data) override;
    // The data of one message (its connection id is dropped); empty for a
    // time-out and for the connection's open and close notices.
    std::string Receive() override;

    const std::string& GetConnectionId() const { return connectionId_; }

private:
    void ConnectTo(const std::string& address);

    // The stream socket names an outgoing connection with a routing id of
    // its own choosing unless one is given before connecting; the socket's
    // identity is set to the same text, so that GetIdentity() is the id
    // that addresses the connection.

    std::string connectionId_;
};

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
