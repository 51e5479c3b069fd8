#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace Tarnweld {
namespace Core {
namespace Plugins {

// Joins the bytes of each TCP connection into one HTTP request. A stream
// socket hands over whatever one read of a connection gave, so a request may
// arrive in several pieces; it is complete at its blank line. The table is
// bounded: no connection may hold more than kMaxRequestHead bytes before its
// blank line, and a connection whose request is not complete within the
// time-out of its first sign of life is reported as idle.
class RequestAssembler {
public:
    using TClock = std::chrono::steady_clock;

    // Request line and headers of a GET request fit many times over.
    static constexpr std::size_t kMaxRequestHead = 8 * 1024;

    enum class EState {
        INCOMPLETE,  // keep reading
        COMPLETE,    // request holds everything received, blank line included
        TOO_LARGE,   // no blank line within kMaxRequestHead bytes
    };

    struct SResult {
        EState state;
        std::string request;
    };

    // A connection was opened: its deadline starts now.
    void Open(const std::string& connection, TClock::time_point now);
    // Appends received bytes. COMPLETE and TOO_LARGE forget the connection
    // (the caller answers and closes it).
    SResult Append(const std::string& connection, const std::string& bytes, TClock::time_point now);
    void Forget(const std::string& connection);
    bool Knows(const std::string& connection) const;
    // Forgets and returns the connections first seen at or before now - timeout.
    std::vector<std::string> TakeExpired(TClock::time_point now, TClock::duration timeout);
    std::size_t Size() const { return connections_.size(); }
    void Clear() { connections_.clear(); }

private:
    struct SConnection {
        TClock::time_point opened;
        std::string received;
    };

    std::map<std::string, SConnection> connections_;
};

}  // namespace Plugins
}  // namespace Core
}  // namespace Tarnweld
