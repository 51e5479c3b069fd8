/*
 * A header lookup that copies the stored value out and returns an empty string for a missing name,
 * so absent and empty look alike.
 */
#include "tarnweld/transport/rest/Message.h"

namespace Tarnweld {
namespace Transport {
namespace HTTP {

std::string Message::GetHeader(const std::string& name) const
{
    const auto found = headers_.find(name);
    return found == headers_.end() ? std::string() : found->second;
}

}  // namespace HTTP
}  // namespace Transport
}  // namespace Tarnweld
