#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace Tarnweld {
namespace Core {
namespace Plugins {

// Which connections the information server holds: at most a number of them
// at once, and at most a smaller number from any one peer address. Every
// connection costs the hub a descriptor, and all its modules share the
// process's descriptors; a connection beyond a cap is refused at once.
//
// The stream socket tells of a connection opened and of one closed by the
// peer with the same empty notice. When the peer's close crosses ours, the
// notice comes after the connection was ended here and must not be taken for
// a new one: ended connections are remembered for kEndedKept (at most
// kEndedMemory of them; connection ids are never reused).
class ConnectionLimiter {
public:
    using TClock = std::chrono::steady_clock;

    static constexpr std::size_t kDefaultMaxConnections = 32;
    static constexpr std::size_t kDefaultMaxPerAddress = 8;
    static constexpr std::size_t kEndedMemory = 16384;
    static constexpr std::chrono::seconds kEndedKept{10};

    enum class EVerdict {
        ADMITTED,
        OVER_TOTAL,    // the server holds its maximum already
        OVER_ADDRESS,  // the peer address holds its maximum already
    };

    // Both at least 1.
    void SetLimits(std::size_t total, std::size_t perAddress);
    std::size_t MaxConnections() const { return maxTotal_; }
    std::size_t MaxPerAddress() const { return maxPerAddress_; }

    // Takes the connection in unless a cap is reached; an id held already
    // counts once.
    EVerdict Admit(const std::string& connection, const std::string& address);
    bool Holds(const std::string& connection) const { return addresses_.count(connection) != 0; }
    // Releases a held connection, or notes a refused one, as ended now.
    void End(const std::string& connection, TClock::time_point now);
    // Ended within kEndedKept.
    bool Ended(const std::string& connection) const { return ended_.count(connection) != 0; }
    // Forgets ended connections older than kEndedKept.
    void Expire(TClock::time_point now);

    std::size_t Count() const { return addresses_.size(); }
    std::size_t CountFor(const std::string& address) const;
    void Clear();

private:
    std::size_t maxTotal_ = kDefaultMaxConnections;
    std::size_t maxPerAddress_ = kDefaultMaxPerAddress;
    std::map<std::string, std::string> addresses_;   // held connection -> peer address
    std::map<std::string, std::size_t> perAddress_;  // peer address -> held connections
    std::deque<std::pair<TClock::time_point, std::string>> endedOrder_;
    std::set<std::string> ended_;
};

}  // namespace Plugins
}  // namespace Core
}  // namespace Tarnweld
