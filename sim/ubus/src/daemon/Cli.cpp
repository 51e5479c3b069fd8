/*
 * Runs one command against a bus that is already serving: the arguments are checked and turned
 * into a single JSON request line, which goes out over a Unix socket, and the matching reply
 * decides the exit status. The request is complete before the socket is opened, so a wrong command
 * line fails the same way with or without a bus. The time-out covers only the wait for the reply,
 * not connecting or sending. Answers go to standard output, complaints to standard error.
 */
#include "Cli.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "tarnweld/sim/ubus/Json.h"
#include "tarnweld/sim/ubus/Status.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

namespace {

constexpr int kUsageError = 2;
// Must equal the 1 written into the request strings in RunCli, or AwaitReply would pass over the
// real reply until the time is up.
constexpr std::int64_t kSeq = 1;

class Connection {
public:
    ~Connection()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool Open(const std::string& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path and its closing zero must both fit, so a path as long as sun_path is refused
        // rather than cut short.
        if (path.size() >= sizeof address.sun_path) {
            return false;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    bool Send(const std::string& line)
    {
        const std::string message = line + "\n";
        std::size_t sent = 0;
        // A stream socket may take only part of the message, so the rest is offered again from
        // where it stopped. MSG_NOSIGNAL turns a closed peer into a false result instead of a
        // SIGPIPE that ends the process.
        while (sent < message.size()) {
            const ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The reply to our request; everything else on the line is skipped.
    // The status is 7 on time-out and 10 when the bus hangs up.
    int AwaitReply(double timeoutSeconds, rapidjson::Document& reply)
    {
        // A fixed end point, so that other messages arriving in between do not stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        std::string pending;
        while (true) {
            std::size_t end;
            // One recv can bring half a line or several, so pending keeps the unfinished rest.
            // Complete lines are looked at before the clock is, and a matching reply that is
            // already here counts even when the time is up.
            while ((end = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                std::string error;
                if (!ParseJson(line, reply, error) || !reply.IsObject()) {
                    continue;
                }
                // The daemon's notify, event and removed messages carry no seq and fail this test.
                const auto* seq = FindMember(reply, "seq");
                const auto* status = FindMember(reply, "status");
                if (seq != nullptr && seq->IsInt64() && seq->GetInt64() == kSeq && status != nullptr &&
                    status->IsInt()) {
                    return status->GetInt();
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The remainder is cut to whole milliseconds, so with 0.6 ms left the count is 0 and
            // the wait ends.
            if (left.count() <= 0) {
                return StatusTimeout;
            }
            pollfd fd{fd_, POLLIN, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                continue;  // the deadline decides
            }
            char buffer[65536];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                return StatusConnectionFailed;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    int fd_ = -1;
};

bool DataArgument(const std::vector<std::string>& arguments, std::size_t index, std::string& data)
{
    data = "{}";
    if (arguments.size() <= index) {
        return true;
    }
    rapidjson::Document document;
    std::string error;
    // Only a JSON object passes; valid JSON such as 5 or [] is refused as well.
    if (!ParseJson(arguments[index], document, error) || !document.IsObject()) {
        std::cerr << "Failed to parse message data\n";
        return false;
    }
    // The parsed document is written out again, not the text as typed: a line break between its
    // tokens would end the request line early.
    data = ToJson(document);
    return true;
}

int Usage()
{
    std::cerr << "usage: ubus-double -s SOCKET [-T SECONDS] call OBJECT METHOD [JSON] | list | send TYPE [JSON]\n";
    return kUsageError;
}

}  // namespace

int RunCli(const SCliOptions& options)
{
    const auto& arguments = options.arguments;
    std::string request;
    std::string data;
    if (options.command == "call") {
        if (arguments.size() < 2 || arguments.size() > 3) {
            return Usage();
        }
        if (!DataArgument(arguments, 2, data)) {
            return StatusInvalidArgument;
        }
        request = "{\"seq\":1,\"op\":\"invoke\",\"object\":" + QuoteJson(arguments[0]) +
                  ",\"method\":" + QuoteJson(arguments[1]) + ",\"data\":" + data + "}";
    } else if (options.command == "list") {
        if (!arguments.empty()) {
            return Usage();
        }
        request = "{\"seq\":1,\"op\":\"list\"}";
    } else if (options.command == "send") {
        if (arguments.empty() || arguments.size() > 2) {
            return Usage();
        }
        if (!DataArgument(arguments, 1, data)) {
            return StatusInvalidArgument;
        }
        request = "{\"seq\":1,\"op\":\"send\",\"type\":" + QuoteJson(arguments[0]) + ",\"data\":" + data + "}";
    } else {
        std::cerr << "unknown command '" << options.command << "'\n";
        return Usage();
    }

    Connection connection;
    if (!connection.Open(options.socket)) {
        std::cerr << "Failed to connect to ubus\n";
        return StatusConnectionFailed;
    }
    rapidjson::Document reply;
    int status = connection.Send(request) ? connection.AwaitReply(options.timeoutSeconds, reply)
                                          : static_cast<int>(StatusConnectionFailed);
    if (status != StatusOk) {
        std::cerr << "Command failed: " << StatusText(status) << "\n";
        return status;
    }
    const auto* answer = ObjectMember(reply, "data");
    // For list, an answer without an objects array prints nothing; for call and send the data is
    // printed as JSON.
    if (options.command == "list" && answer != nullptr) {
        if (const auto* objects = ArrayMember(*answer, "objects")) {
            for (const auto& name : objects->GetArray()) {
                if (name.IsString()) {
                    std::cout << Text(name) << "\n";
                }
            }
        }
    } else if (answer != nullptr) {
        std::cout << ToJson(*answer) << "\n";
    }
    return StatusOk;
}

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
