/*
 * Builds the daemon's JSON messages by joining text. Names and types pass through QuoteJson, but
 * data goes in as it stands, so callers must hand over finished JSON without line breaks.
 */
#include "Messages.h"

#include "tarnweld/sim/ubus/Json.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

std::string ReplyMessage(std::int64_t seq, int status, const std::optional<std::string>& data)
{
    std::string message = "{\"seq\":" + std::to_string(seq) + ",\"status\":" + std::to_string(status);
    // Data given with a failed status is left out: seq 4 with status 7 becomes
    // {"seq":4,"status":7}.
    if (data && status == 0) {
        message += ",\"data\":" + *data;
    }
    return message + "}";
}

std::string NotifyMessage(const std::string& object, const std::string& method, const std::string& data)
{
    return "{\"op\":\"notify\",\"object\":" + QuoteJson(object) + ",\"method\":" + QuoteJson(method) +
           ",\"data\":" + data + "}";
}

std::string EventMessage(const std::string& type, const std::string& data)
{
    return "{\"op\":\"event\",\"type\":" + QuoteJson(type) + ",\"data\":" + data + "}";
}

std::string RemovedMessage(const std::string& object)
{
    return "{\"op\":\"removed\",\"object\":" + QuoteJson(object) + "}";
}

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
