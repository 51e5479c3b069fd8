/*
 * Turns a service event's number into the JSON payload of an Event, as {"service_event":2}, and
 * reads it back.
 */
#include "tarnweld/core/ServiceEvent.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tarnweld/serializer/Json.h"

namespace Tarnweld {

void ServiceEvent::Decode(const Event& event)
{
    Serializer::Json json;
    json.Deserialize(event.GetData());
    if (!json.IsValid()) {
        return;  // JSON, but not an object
    }
    const rapidjson::Document& root = json.GetDocument();
    const auto value = root.FindMember("service_event");
    // IsInt holds for whole numbers in the signed 32-bit range, so 2.5, "2" or 3000000000 leave
    // value_ as it was, as does a missing member.
    if (value != root.MemberEnd() && value->value.IsInt()) {
        value_ = value->value.GetInt();
    }
}

Event ServiceEvent::Encode() const
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("service_event");
    writer.Int(value_);
    writer.EndObject();
    return Event(EVENT_TYPE_SERVICE, std::string(buffer.GetString(), buffer.GetSize()));
}

}  // namespace Tarnweld
