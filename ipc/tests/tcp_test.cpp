#include "tarnweld/ipc/Tcp.h"

#include "tarnweld/base/Exception.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

using namespace Tarnweld::Socket::ZMQ;

namespace {

sockaddr_in Loopback(const char* host, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host, &address.sin_addr);
    return address;
}

// A plain TCP socket: what a browser or any other non-ZeroMQ peer is.
class RawSocket {
public:
    // Takes ownership of the descriptor and closes it in the destructor; copying is disabled so
    // that it cannot be closed twice.
    explicit RawSocket(int fd) : fd_(fd) {}
    RawSocket() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {}
    ~RawSocket()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    static std::unique_ptr<RawSocket> Connect(const char* host, std::uint16_t port)
    {
        auto peer = std::make_unique<RawSocket>();
        sockaddr_in address = Loopback(host, port);
        // ADD_FAILURE records the failure and carries on, so the caller gets a non-null object
        // even when the connection failed.
        if (connect(peer->fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ADD_FAILURE() << "connect to " << host << ":" << port << " failed";
        }
        return peer;
    }

    void Write(const std::string& data) const
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error result; otherwise
        // SIGPIPE would end the whole test program. The ASSERT leaves only this method, not the
        // calling test.
        ASSERT_EQ(send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    }

    // Up to size bytes, waiting at most timeoutMs for them; eof is set when
    // the other side closed the connection.
    std::string Read(std::size_t size, int timeoutMs, bool& eof) const
    {
        std::string data;
        eof = false;
        // One deadline covers the whole call, so data trickling in does not extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (data.size() < size) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd waiting{fd_, POLLIN, 0};
            // Running out of time returns what has arrived so far, with eof still false; that is
            // how callers tell a quiet connection from a closed one.
            if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char chunk[4096];
            // Asks for no more than is still missing, so later bytes stay queued for the next
            // Read. With size 3 and "onetwo" waiting, this call returns "one".
            const ssize_t got = recv(fd_, chunk, std::min(sizeof(chunk), size - data.size()), 0);
            // An orderly close gives 0 and a reset gives -1; both count as the end of the
            // connection.
            if (got <= 0) {
                eof = true;
                break;
            }
            data.append(chunk, static_cast<std::size_t>(got));
        }
        return data;
    }

    int Fd() const { return fd_; }

private:
    int fd_;
};

// Reads until the peer sees the connection close. The stream socket finishes
// closing a connection only while it is used (polled or received on) on its
// own thread, as a serving loop does; the socket is pumped meanwhile.
std::string ReadUntilClosed(const RawSocket& peer, IReceiver& socket, bool& eof)
{
    std::string data;
    socket.SetTimeout(10);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The size of 1 MiB is far above what the tests send, so each read ends by its 10 ms limit
        // or by the close. With the 10 ms receive below, 100 attempts take about two seconds.
        data += peer.Read(1 << 20, 10, eof);
        if (eof) {
            break;
        }
        // Whatever this receives is thrown away, so tests read the data they still need from the
        // socket before they call this helper.
        socket.Receive();
    }
    return data;
}

std::uint16_t PortOf(Base& socket)
{
    const std::string endpoint = socket.GetLastEndpoint();
    return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

// A port nothing listens on right now.
std::uint16_t FreePort()
{
    RawSocket probe;
    sockaddr_in address = Loopback("127.0.0.1", 0);
    // Port 0 makes the kernel choose, and getsockname reads the choice back. The probe closes on
    // return, which releases the port for the caller to bind.
    bind(probe.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(probe.Fd(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The next message that carries data, skipping connection notices; bounded.
std::string NextData(TcpServer& server, std::string& client)
{
    // 100 waits of 50 ms make at most about five seconds. A skipped notice uses up an attempt too,
    // and client holds the id of the message that is returned.
    server.SetTimeout(50);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string data = server.WaitRequest(client);
        if (!data.empty()) {
            return data;
        }
    }
    return std::string();
}

// The next connection notice (an empty data frame with an id); bounded.
std::string NextNotice(TcpServer& server)
{
    server.SetTimeout(50);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string client;
        const std::string data = server.WaitRequest(client);
        EXPECT_EQ(data, "") << "data where a connection notice was expected";
        // A timeout leaves both the data and the id empty, so the id is what marks a real notice.
        if (!client.empty()) {
            return client;
        }
    }
    return std::string();
}

TEST(TcpServer, PortOnlyServerServesPeersOnEveryLocalAddress)
{
    // The constructor under test takes only a port, and the expected address contains it, so the
    // number has to be known beforehand.
    const std::uint16_t port = FreePort();
    TcpServer server(port);
    EXPECT_EQ(server.GetBoundAddress(), "tcp://*:" + std::to_string(port));

    // The whole of 127/8 is local; a server bound to 127.0.0.1 only would not see the second peer.
    const char* hosts[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    std::unique_ptr<RawSocket> peers[3];
    for (int i = 0; i < 3; ++i) {
        peers[i] = RawSocket::Connect(hosts[i], port);
        peers[i]->Write("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    }
    // Answer each peer by the id its request came with, in arrival order.
    for (int i = 0; i < 3; ++i) {
        std::string client;
        const std::string request = NextData(server, client);
        // The request for peer 2 starts with "GET /2": the first five characters are checked, and
        // the one at index 5 goes into the answer, "reply to 2".
        ASSERT_EQ(request.compare(0, 5, "GET /"), 0) << request;
        EXPECT_FALSE(client.empty());
        server.SendResponse(client, "reply to " + request.substr(5, 1), true);
    }
    for (int i = 0; i < 3; ++i) {
        bool eof = false;
        // Each peer must get its own number back, so an answer sent to the wrong id fails here.
        // All requests were read above, so draining the server loses nothing.
        EXPECT_EQ(ReadUntilClosed(*peers[i], server, eof), "reply to " + std::to_string(i));
        EXPECT_TRUE(eof) << "the connection is closed after the response";
    }
}

TEST(TcpServer, ConnectionNoticesCarryThePeersId)
{
    TcpServer server("127.0.0.1", 0);
    auto peer = RawSocket::Connect("127.0.0.1", PortOf(server));

    // A peer that connects and sends nothing: empty request, valid id.
    const std::string client = NextNotice(server);
    ASSERT_FALSE(client.empty());

    // The data must arrive under the id that the notice announced, which lets a server tie the two
    // together.
    peer->Write("late");
    std::string sameClient;
    EXPECT_EQ(NextData(server, sameClient), "late");
    EXPECT_EQ(sameClient, client);

    // Destroying the object closes its socket, and the server sees that as the peer leaving.
    peer.reset();
    EXPECT_EQ(NextNotice(server), client) << "the peer closing shows as an empty frame with its id";
}

TEST(TcpServer, ResponsesWithoutCloseKeepTheConnection)
{
    TcpServer server("127.0.0.1", 0);
    auto peer = RawSocket::Connect("127.0.0.1", PortOf(server));
    // Stays silent for the whole test. It is there to show at the end that an answer to a closed
    // id does not reach another connection.
    auto bystander = RawSocket::Connect("127.0.0.1", PortOf(server));
    peer->Write("hello");
    std::string client;
    ASSERT_EQ(NextData(server, client), "hello");

    bool eof = false;
    server.SendResponse(client, "one", false);
    // Reads exactly the three bytes of the answer, so the call returns without waiting for a close
    // that is not supposed to come.
    EXPECT_EQ(peer->Read(3, 2000, eof), "one");
    server.SendResponse(client, "two", false);
    EXPECT_EQ(peer->Read(3, 2000, eof), "two");
    EXPECT_FALSE(eof);

    server.CloseConnection(client);
    EXPECT_EQ(ReadUntilClosed(*peer, server, eof), "");
    EXPECT_TRUE(eof);

    // The connection is gone: nothing reaches any peer (the library may
    // report the unknown id as EHOSTUNREACH).
    try {
        server.SendResponse(client, "after close", true);
    } catch (const zmq::error_t& error) {
        EXPECT_EQ(error.num(), EHOSTUNREACH);
    }
    // No data and no eof after 200 ms: the other connection got nothing and is still open.
    EXPECT_EQ(bystander->Read(1, 200, eof), "");
    EXPECT_FALSE(eof);
}

// A browser that reads a short answer and closes at once (as after a 401)
// can be gone before the server's close request follows the answer: its
// close notice then waits unread in the socket. Answering or closing that
// connection must not wait for it, or the serving thread waits for ever
// (the library holds the connection until the notice is read, and nothing is
// read while a send waits).
TEST(TcpServer, AnsweringAPeerThatClosedNeverBlocks)
{
    TcpServer server("127.0.0.1", 0);
    auto peer = RawSocket::Connect("127.0.0.1", PortOf(server));
    peer->Write("GET / HTTP/1.1\r\n\r\n");
    std::string client;
    ASSERT_FALSE(NextData(server, client).empty());
    peer.reset();
    // The library sees the peer's close and queues its notice.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto answered = std::async(std::launch::async, [&] {
        try {
            server.SendResponse(client, "HTTP/1.1 401 Unauthorized\r\n\r\n", true);
            server.CloseConnection(client);
        } catch (const zmq::error_t& error) {
            EXPECT_EQ(error.num(), EHOSTUNREACH) << error.what();
        }
    });
    if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "SendResponse to a peer that closed still waits after 10 s";
        std::fflush(stdout);
        std::_Exit(1);  // the waiting thread can be neither joined nor stopped
    }
    answered.get();
    EXPECT_EQ(NextNotice(server), client) << "the close notice is still delivered";
}

TEST(TcpServer, LongRequestArrivesInSeveralFramesOfOnePeer)
{
    TcpServer server("127.0.0.1", 0);
    auto peer = RawSocket::Connect("127.0.0.1", PortOf(server));
    std::string sent;
    for (int i = 0; sent.size() < 100000; ++i) {
        // Counting up, "0,1,2,...", makes the text differ along its length, so a lost, repeated or
        // swapped piece shows in the final comparison.
        sent += std::to_string(i) + ",";
    }
    peer->Write(sent);

    std::string joined;
    std::string first;
    while (joined.size() < sent.size()) {
        std::string client;
        const std::string part = NextData(server, client);
        // Without this stop a lost piece would keep the loop going forever, since the joined text
        // would never reach the full size.
        ASSERT_FALSE(part.empty()) << "after " << joined.size() << " bytes";
        if (first.empty()) {
            // The first piece fixes the id, and the later ones must carry the same.
            first = client;
        }
        EXPECT_EQ(client, first);
        joined += part;
    }
    EXPECT_EQ(joined, sent);
}

TEST(TcpServer, ReceiveTimeOutGivesEmptyTexts)
{
    TcpServer server("127.0.0.1", 0);
    server.SetTimeout(20);
    // The old value must be cleared by a timeout, or a caller could answer a peer that sent
    // nothing.
    std::string client = "stale";
    EXPECT_EQ(server.WaitRequest(client), "");
    EXPECT_EQ(client, "");
    EXPECT_EQ(server.Receive(), "");
}

TEST(TcpServer, PortInUseRaisesTheMessagingError)
{
    TcpServer first("127.0.0.1", 0);
    const std::uint16_t port = PortOf(first);
    EXPECT_THROW(TcpServer("127.0.0.1", port), zmq::error_t);
    EXPECT_THROW(TcpServer(PathTcp("127.0.0.1", port, false)), zmq::error_t) << "binds whatever the bind flag says";
    // The variable name is needed: TcpServer(port) on its own would declare a variable called port
    // instead of creating a server with that number.
    EXPECT_THROW(TcpServer server(port), zmq::error_t);
}

// Plays the plain server for the client tests with a listening socket on a port the kernel chose.
class TcpClientTest : public testing::Test {
protected:
    TcpClientTest()
    {
        sockaddr_in address = Loopback("127.0.0.1", 0);
        bind(listener_.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
        // The kernel completes connections into this queue by itself, so a client can connect and
        // send before the test calls Accept().
        listen(listener_.Fd(), 4);
        socklen_t length = sizeof(address);
        getsockname(listener_.Fd(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }

    std::unique_ptr<RawSocket> Accept()
    {
        pollfd waiting{listener_.Fd(), POLLIN, 0};
        // Waiting with a limit first keeps accept() from blocking forever. On a timeout the result
        // is null, which the tests check before they use it.
        if (poll(&waiting, 1, 2000) <= 0) {
            ADD_FAILURE() << "no connection arrived";
            return nullptr;
        }
        return std::make_unique<RawSocket>(accept(listener_.Fd(), nullptr, nullptr));
    }

    // The next data, skipping the connection notice; bounded.
    static std::string NextData(TcpClient& client)
    {
        // Within the fixture this hides the function of the same name for servers. An empty result
        // covers both a notice and a timeout, and either is skipped.
        client.SetTimeout(50);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string data = client.Receive();
            if (!data.empty()) {
                return data;
            }
        }
        return std::string();
    }

    RawSocket listener_;
    std::uint16_t port_ = 0;
};

TEST_F(TcpClientTest, ExchangesBytesWithAPlainServer)
{
    TcpClient client("127.0.0.1", port_);
    // The id is there as soon as the client is constructed, before the server side has accepted
    // anything.
    EXPECT_FALSE(client.GetConnectionId().empty());
    // Sent at once: the library queues it until the connection is up.
    EXPECT_TRUE(client.Send("ping"));

    auto server = Accept();
    ASSERT_TRUE(server);
    bool eof = false;
    EXPECT_EQ(server->Read(4, 2000, eof), "ping");

    server->Write("pong");
    EXPECT_EQ(NextData(client), "pong");

    // Sends the two frames by hand: the id frame selects the connection and is not transmitted, so
    // the server reads only "raw frames".
    EXPECT_TRUE(client.SendMore(client.GetConnectionId()));
    EXPECT_TRUE(client.ISendMore::DefaultSend("raw frames"));
    EXPECT_EQ(server->Read(10, 2000, eof), "raw frames");

    // An empty data frame closes the connection.
    client.Send("");
    EXPECT_EQ(ReadUntilClosed(*server, client, eof), "");
    EXPECT_TRUE(eof);
}

TEST_F(TcpClientTest, TwoClientsHaveTheirOwnConnections)
{
    TcpClient first(PathTcp("127.0.0.1", port_, false));
    TcpClient second("127.0.0.1", port_);
    EXPECT_NE(first.GetConnectionId(), second.GetConnectionId());
    first.Send("1");
    auto firstPeer = Accept();
    ASSERT_TRUE(firstPeer);
    bool eof = false;
    // Reading "1" ties firstPeer to the first client. The checks below rest on that, hence ASSERT.
    ASSERT_EQ(firstPeer->Read(1, 2000, eof), "1");
    second.Send("2");
    auto secondPeer = Accept();
    ASSERT_TRUE(secondPeer);
    EXPECT_EQ(secondPeer->Read(1, 2000, eof), "2");

    // The answers are written in the opposite order to the reads below, so a mix-up between the
    // connections cannot pass by chance.
    secondPeer->Write("for second");
    firstPeer->Write("for first");
    EXPECT_EQ(NextData(first), "for first");
    EXPECT_EQ(NextData(second), "for second");
}

TEST_F(TcpClientTest, KeepsItsIdAcrossReconnection)
{
    TcpClient client("127.0.0.1", port_);
    client.Send("hello");
    {
        // Lives only in this block, so its end closes the accepted connection while listener_
        // stays open for the client to come back.
        auto first = Accept();
        ASSERT_TRUE(first);
        bool eof = false;
        ASSERT_EQ(first->Read(5, 2000, eof), "hello");
    }  // the server hangs up

    // The library connects again under the same id, so Send keeps working.
    std::unique_ptr<RawSocket> again;
    client.SetTimeout(20);
    for (int attempt = 0; attempt < 100 && !again; ++attempt) {
        // Receiving gives the client the chance to notice the closed connection. Sending is
        // repeated, as data sent before the new connection stands may be lost.
        client.Receive();
        client.Send("again");
        pollfd waiting{listener_.Fd(), POLLIN, 0};
        // Looks without waiting whether a connection is queued. Calling Accept() directly would
        // wait two seconds and record a failure when none has come yet.
        if (poll(&waiting, 1, 0) > 0) {
            again = Accept();
        }
    }
    ASSERT_TRUE(again);
    bool eof = false;
    // Several copies of "again" may be queued by now; five bytes take just the first.
    EXPECT_EQ(again->Read(5, 2000, eof), "again");
}

TEST(TcpClientServer, RoundTrip)
{
    TcpServer server("127.0.0.1", 0);
    TcpClient client("127.0.0.1", PortOf(server));
    client.Send("question");
    std::string id;
    ASSERT_EQ(NextData(server, id), "question");
    // Closing after the answer must not cut it off: the client still has to receive all of it.
    server.SendResponse(id, "answer", true);
    client.SetTimeout(50);
    std::string answer;
    // The client sees connection notices as empty strings too, so the loop goes on until there is
    // text, for at most 100 waits of 50 ms.
    for (int attempt = 0; attempt < 100 && answer.empty(); ++attempt) {
        answer = client.Receive();
    }
    EXPECT_EQ(answer, "answer");
}

}  // namespace
