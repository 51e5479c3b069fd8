#include "RequestAssembler.h"

namespace Tarnweld {
namespace Core {
namespace Plugins {

namespace {

const std::string kBlankLine = "\r\n\r\n";

}  // namespace

void RequestAssembler::Open(const std::string& connection, TClock::time_point now)
{
    connections_.emplace(connection, SConnection{now, std::string()});
}

RequestAssembler::SResult RequestAssembler::Append(const std::string& connection, const std::string& bytes,
                                                   TClock::time_point now)
{
    // Data without an open notice first is taken as the connection's first sign of life.
    auto found = connections_.emplace(connection, SConnection{now, std::string()}).first;
    std::string& received = found->second.received;

    // The blank line may straddle two pieces: look back over the old tail.
    const std::size_t searchFrom = received.size() < kBlankLine.size() ? 0 : received.size() - (kBlankLine.size() - 1);
    // Grows at most to the cap plus one piece: past the cap the connection is dropped below.
    received += bytes;
    const std::size_t blankLine = received.find(kBlankLine, searchFrom);

    SResult result{EState::INCOMPLETE, std::string()};
    if (blankLine != std::string::npos && blankLine + kBlankLine.size() <= kMaxRequestHead) {
        result.state = EState::COMPLETE;
        result.request = std::move(received);
    } else if (blankLine != std::string::npos || received.size() > kMaxRequestHead) {
        result.state = EState::TOO_LARGE;
    } else {
        return result;
    }
    connections_.erase(found);
    return result;
}

void RequestAssembler::Forget(const std::string& connection)
{
    connections_.erase(connection);
}

bool RequestAssembler::Knows(const std::string& connection) const
{
    return connections_.count(connection) != 0;
}

std::vector<std::string> RequestAssembler::TakeExpired(TClock::time_point now, TClock::duration timeout)
{
    std::vector<std::string> expired;
    for (auto entry = connections_.begin(); entry != connections_.end();) {
        if (now - entry->second.opened >= timeout) {
            expired.push_back(entry->first);
            entry = connections_.erase(entry);
        } else {
            ++entry;
        }
    }
    return expired;
}

}  // namespace Plugins
}  // namespace Core
}  // namespace Tarnweld
