/*
 * Translates between a DeviceEvent and the JSON text carried by an Event. Decode() changes only
 * what the payload supplies in usable form, so a missing or mistyped member leaves the earlier
 * value or ids in place. Encode() writes both members, even for value 0 and an empty id list.
 */
#include "tarnweld/core/DeviceEvent.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tarnweld/serializer/Json.h"

namespace Tarnweld {

void DeviceEvent::Decode(const Event& event)
{
    // Reset before parsing, so a payload that throws does not leave the count of an earlier call
    // behind.
    skippedIds_ = 0;
    Serializer::Json json;
    json.Deserialize(event.GetData());
    if (!json.IsValid()) {
        return;  // JSON, but not an object
    }
    const rapidjson::Document& root = json.GetDocument();
    const auto value = root.FindMember("device_event");
    if (value != root.MemberEnd()) {
        if (value->value.IsUint()) {
            // For example, -1 would become 4294967295 in the branch below, which matches none of
            // the named kinds.
            value_ = value->value.GetUint();
        } else if (value->value.IsInt()) {
            // Negative: kept as the wrapped number so that the dispatcher
            // refuses it as an unknown kind instead of it passing as "none".
            value_ = static_cast<std::uint32_t>(value->value.GetInt());
        }
    }
    const auto ids = root.FindMember("id");
    if (ids != root.MemberEnd() && ids->value.IsArray()) {
        for (const auto& id : ids->value.GetArray()) {
            if (id.IsString()) {
                // The explicit length keeps ids that contain a NUL character whole.
                ids_.emplace_back(id.GetString(), id.GetStringLength());
            } else {
                ++skippedIds_;
            }
        }
    }
}

Event DeviceEvent::Encode() const
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("device_event");
    writer.Uint(value_);
    writer.Key("id");
    writer.StartArray();
    for (const std::string& id : ids_) {
        writer.String(id.data(), static_cast<rapidjson::SizeType>(id.size()));
    }
    writer.EndArray();
    writer.EndObject();
    return Event(EVENT_TYPE_DEVICE, std::string(buffer.GetString(), buffer.GetSize()));
}

}  // namespace Tarnweld
