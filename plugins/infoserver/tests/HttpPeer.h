#pragma once

// A plain TCP peer for the information server: sends hand-made request bytes
// (whole, or in pieces that leave as separate TCP segments) and reads the
// answer until the server closes the connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Tarnweld::Testing {

struct SHttpAnswer {
    std::string raw;                       // everything received
    bool closedByServer = false;           // the server ended the connection within the bound
    std::chrono::milliseconds elapsed{0};  // from the start of reading to the close

    long status = 0;  // 0 when the status line does not parse
    std::map<std::string, std::string> headers;
    std::string body;

    // The value, or the empty text when the header is absent.
    std::string Header(const std::string& name) const
    {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// Splits raw response text into status, headers and body.
inline void ParseAnswer(SHttpAnswer& answer)
{
    const std::string& raw = answer.raw;
    const std::size_t head = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || head == std::string::npos) {
        return;
    }
    answer.status = std::stol(raw.substr(9, 3));
    std::size_t line = raw.find("\r\n") + 2;
    while (line < head + 2) {
        const std::size_t end = raw.find("\r\n", line);
        const std::string text = raw.substr(line, end - line);
        const std::size_t separator = text.find(": ");
        if (separator != std::string::npos) {
            answer.headers[text.substr(0, separator)] = text.substr(separator + 2);
        }
        line = end + 2;
    }
    answer.body = raw.substr(head + 4);
}

class HttpPeer {
public:
    // From source when given (another loopback address, such as
    // "127.0.0.2", stands for another peer).
    explicit HttpPeer(std::uint16_t port, const std::string& source = std::string())
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool bound = fd_ >= 0;
        if (bound && !source.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            bound = ::inet_pton(AF_INET, source.c_str(), &local.sin_addr) == 1 &&
                    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = bound && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const int one = 1;
        if (connected_) {
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
    }
    ~HttpPeer()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    bool Connected() const { return connected_; }

    bool Send(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(sent);
        }
        return true;
    }

    // Reads until the server closes the connection or the bound passes.
    SHttpAnswer ReadUntilClosed(std::chrono::milliseconds bound)
    {
        SHttpAnswer answer;
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + bound;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd entry{fd_, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                break;
            }
            char buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got > 0) {
                answer.raw.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            // End of stream, or a reset of a connection closed with unread data.
            answer.closedByServer = true;
            break;
        }
        answer.elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        ParseAnswer(answer);
        return answer;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Sends the pieces with a pause between them, so that each leaves in a TCP
// segment of its own, and reads the answer.
inline SHttpAnswer Exchange(std::uint16_t port, const std::vector<std::string>& pieces,
                            std::chrono::milliseconds bound = std::chrono::seconds(10),
                            const std::string& source = std::string())
{
    HttpPeer peer(port, source);
    if (!peer.Connected()) {
        return {};
    }
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        if (index > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!peer.Send(pieces[index])) {
            break;  // the server may already have answered and closed
        }
    }
    return peer.ReadUntilClosed(bound);
}

}  // namespace Tarnweld::Testing
