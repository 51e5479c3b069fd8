/*
 * Gives tests a real HTTP peer on the loopback interface, plus a port that refuses connections. An
 * accept thread polls the listening socket and starts a thread for each connection, which reads
 * one request, records it, asks the handler for raw reply bytes and sends them. The test thread,
 * the accept thread and the connection threads share the stop flag and the recorded requests under
 * one mutex. Destruction raises the flag, wakes hanging connections and joins the threads before
 * the listener is closed.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace TarnweldTest {

// One HTTP request as it arrived on the wire.
struct SRecordedRequest {
    std::string requestLine;
    std::vector<std::string> headerLines;  // in arrival order
    std::string body;

    bool HasHeaderLine(const std::string& line) const
    {
        for (const std::string& header : headerLines) {
            if (header == line) {
                return true;
            }
        }
        return false;
    }
    bool HasHeaderNamed(const std::string& name) const
    {
        for (const std::string& header : headerLines) {
            // The colon is part of the comparison, so "X-Test" does not match "X-Test-2: a". Upper
            // and lower case count as different.
            if (header.compare(0, name.size() + 1, name + ":") == 0) {
                return true;
            }
        }
        return false;
    }
};

// A small HTTP/1.1 server on 127.0.0.1 with a port of the kernel's choice.
// It serves one request per connection: the handler maps the recorded
// request to the raw response bytes, which are sent before the connection
// is closed. A handler that returns kHang keeps the connection open without
// answering until the server stops (for client time-outs).
class TestHttpServer {
public:
    using THandler = std::function<std::string(const SRecordedRequest&)>;
    // Serve compares replies with this by content. Text built by Reply starts with "HTTP/1.1 ", so
    // it can't be mistaken for the marker.
    static constexpr const char* kHang = "\x01hang";

    explicit TestHttpServer(THandler handler) : handler_(std::move(handler))
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Zero lets the kernel pick a free port, which getsockname reads back below. Tests running
        // in parallel therefore don't compete for a fixed number.
        address.sin_port = 0;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listener_, 16) != 0) {
            throw std::runtime_error("test server: cannot listen");
        }
        socklen_t length = sizeof(address);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, because Run uses listener_ as soon as it begins.
        thread_ = std::thread([this] { Run(); });
    }

    ~TestHttpServer()
    {
        {
            // The flag changes under the mutex that hanging connections wait with. Otherwise a
            // thread could test stop_, miss the notification and sleep on, and the join below
            // would never return.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        thread_.join();
        // Closed only after the join, since the accept thread polls this descriptor until it ends.
        close(listener_);
    }

    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    std::vector<SRecordedRequest> Requests() const
    {
        // Returns a copy, so the caller can inspect it while connection threads go on adding
        // requests.
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    static std::string Reply(int code, const std::string& reason, const std::vector<std::string>& headers,
                             const std::string& body)
    {
        std::string text = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
        for (const std::string& header : headers) {
            text += header + "\r\n";
        }
        // The length is taken from the body and must not be passed in headers as well. A body of
        // "arrived" gives "Content-Length: 7".
        text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        return text;
    }

private:
    bool Stopping() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }

    void Run()
    {
        while (!Stopping()) {
            pollfd waiting{listener_, POLLIN, 0};
            // The 50 ms limit is what makes the loop look at the stop flag again when no client
            // connects.
            if (poll(&waiting, 1, 50) <= 0) {
                continue;
            }
            const int connection = accept(listener_, nullptr, nullptr);
            if (connection >= 0) {
                // One thread per connection: a hanging one must not hold up the rest.
                connections_.emplace_back([this, connection] {
                    Serve(connection);
                    close(connection);
                });
            }
        }
        // Waits for replies still being sent. Connections in a hang return because the destructor
        // has already set stop_.
        for (std::thread& thread : connections_) {
            thread.join();
        }
    }

    // Reads until the blank line and then Content-Length bytes of body.
    static bool ReadRequest(int connection, SRecordedRequest& request)
    {
        std::string raw;
        char chunk[4096];
        std::size_t headerEnd = std::string::npos;
        std::size_t bodyLength = 0;
        for (;;) {
            // The headers are parsed once, in the round where the blank line first shows up. Later
            // rounds only wait for the rest of the body.
            if (headerEnd == std::string::npos) {
                headerEnd = raw.find("\r\n\r\n");
                if (headerEnd != std::string::npos) {
                    std::size_t lineStart = raw.find("\r\n") + 2;
                    request.requestLine = raw.substr(0, lineStart - 2);
                    // For "GET / HTTP/1.1" CR LF "Host: x" CR LF CR LF, headerEnd is 23 and
                    // lineStart begins at 16. One line is taken, lineStart becomes 25 and the loop
                    // ends. Without headers both sides are 16 and nothing is taken.
                    while (lineStart < headerEnd + 2) {
                        const std::size_t lineEnd = raw.find("\r\n", lineStart);
                        request.headerLines.push_back(raw.substr(lineStart, lineEnd - lineStart));
                        lineStart = lineEnd + 2;
                    }
                    for (const std::string& line : request.headerLines) {
                        // The 16 characters include the colon and the space, and the spelling must
                        // match exactly. Without such a line bodyLength stays 0 and the request is
                        // complete at its blank line.
                        if (line.compare(0, 16, "Content-Length: ") == 0) {
                            bodyLength = std::stoul(line.substr(16));
                        }
                    }
                }
            }
            // The 4 skips the CR LF CR LF itself. Bytes beyond the announced length are left out
            // of the body.
            if (headerEnd != std::string::npos && raw.size() >= headerEnd + 4 + bodyLength) {
                request.body = raw.substr(headerEnd + 4, bodyLength);
                return true;
            }
            pollfd waiting{connection, POLLIN, 0};
            // The five seconds apply to each wait for data, not to the whole request. A silent
            // client makes the read fail, and Serve then closes without recording anything.
            if (poll(&waiting, 1, 5000) <= 0) {
                return false;
            }
            const ssize_t got = read(connection, chunk, sizeof(chunk));
            if (got <= 0) {
                return false;
            }
            raw.append(chunk, static_cast<std::size_t>(got));
        }
    }

    void Serve(int connection)
    {
        SRecordedRequest request;
        if (!ReadRequest(connection, request)) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the handler runs and before a byte is sent, so a client that has its
            // reply will find its request in Requests().
            requests_.push_back(request);
        }
        const std::string reply = handler_(request);
        if (reply == kHang) {
            std::unique_lock<std::mutex> lock(mutex_);
            // The wait gives up the mutex while it sleeps, so other connections can still record
            // requests. The predicate also covers a stop that came before the wait.
            stopped_.wait(lock, [this] { return stop_; });
            return;
        }
        std::size_t sent = 0;
        while (sent < reply.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed connection into an error return; the default SIGPIPE would end the whole test
            // program.
            const ssize_t written = send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (written <= 0) {
                return;  // the client gave up, e.g. at its size cap
            }
            sent += static_cast<std::size_t>(written);
        }
        // Ends the sending side once all bytes are queued, so the client sees a regular end of
        // stream.
        shutdown(connection, SHUT_WR);
    }

    THandler handler_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::vector<std::thread> connections_;  // used by thread_ only
    mutable std::mutex mutex_;              // guards stop_ and requests_
    std::condition_variable stopped_;
    bool stop_ = false;
    std::vector<SRecordedRequest> requests_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline std::uint16_t UnusedPort()
{
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from the initialisation, so the kernel chooses the port here as well.
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

}  // namespace TarnweldTest
