#include "ConnectionLimiter.h"

#include <algorithm>

namespace Tarnweld {
namespace Core {
namespace Plugins {

void ConnectionLimiter::SetLimits(std::size_t total, std::size_t perAddress)
{
    maxTotal_ = std::max<std::size_t>(total, 1);
    maxPerAddress_ = std::max<std::size_t>(perAddress, 1);
}

ConnectionLimiter::EVerdict ConnectionLimiter::Admit(const std::string& connection, const std::string& address)
{
    if (Holds(connection)) {
        return EVerdict::ADMITTED;
    }
    if (addresses_.size() >= maxTotal_) {
        return EVerdict::OVER_TOTAL;
    }
    if (CountFor(address) >= maxPerAddress_) {
        return EVerdict::OVER_ADDRESS;
    }
    addresses_.emplace(connection, address);
    ++perAddress_[address];
    return EVerdict::ADMITTED;
}

void ConnectionLimiter::End(const std::string& connection, TClock::time_point now)
{
    const auto held = addresses_.find(connection);
    if (held != addresses_.end()) {
        const auto count = perAddress_.find(held->second);
        if (count != perAddress_.end() && --count->second == 0) {
            perAddress_.erase(count);
        }
        addresses_.erase(held);
    }
    if (!ended_.insert(connection).second) {
        return;
    }
    endedOrder_.emplace_back(now, connection);
    // Under a long flood the oldest go first; their late notices have long
    // arrived.
    while (endedOrder_.size() > kEndedMemory) {
        ended_.erase(endedOrder_.front().second);
        endedOrder_.pop_front();
    }
}

void ConnectionLimiter::Expire(TClock::time_point now)
{
    while (!endedOrder_.empty() && now - endedOrder_.front().first >= kEndedKept) {
        ended_.erase(endedOrder_.front().second);
        endedOrder_.pop_front();
    }
}

std::size_t ConnectionLimiter::CountFor(const std::string& address) const
{
    const auto found = perAddress_.find(address);
    return found == perAddress_.end() ? 0 : found->second;
}

void ConnectionLimiter::Clear()
{
    addresses_.clear();
    perAddress_.clear();
    endedOrder_.clear();
    ended_.clear();
}

}  // namespace Plugins
}  // namespace Core
}  // namespace Tarnweld
