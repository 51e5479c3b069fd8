/*
 * Keeps an event's name, its arguments (forced to be an array) and an optional acknowledgement
 * callback.
 */
#include <utility>

#include "tarnweld/transport/socketio/Client.h"

namespace Tarnweld {
namespace Transport {
namespace SocketIO {

Event::Event(std::string name, const rapidjson::Value& arguments,
             std::function<void(const std::vector<std::string>&)> ack)
    : name_(std::move(name)), ack_(std::move(ack))
{
    // Deep copy into this object's own allocator, so the caller's JSON may go away afterwards.
    arguments_.CopyFrom(arguments, arguments_.GetAllocator());
    if (!arguments_.IsArray()) {
        arguments_.SetArray();
    }
}

const rapidjson::Value& Event::GetMessage() const
{
    // Empty() and [0] need an array, which the constructor ensures.
    return arguments_.Empty() ? null_ : arguments_[0];
}

void Event::Ack(const std::vector<std::string>& jsonArguments) const
{
    if (ack_) {
        ack_(jsonArguments);
    }
}

}  // namespace SocketIO
}  // namespace Transport
}  // namespace Tarnweld
