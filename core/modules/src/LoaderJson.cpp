/*
 * Writes the names as JSON text and has the document parse it, which replaces the former content.
 */
#include "LoaderJson.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Tarnweld {
namespace Modules {

void WriteNameList(Serializer::Json& json, const char* key, const std::vector<std::string>& names)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key(key);
    writer.StartArray();
    for (const auto& name : names) {
        // The writer escapes quotes and control characters in a name. Without names, the array is
        // still written, empty.
        writer.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
    }
    writer.EndArray();
    writer.EndObject();
    json.Deserialize(buffer.GetString());
}

}  // namespace Modules
}  // namespace Tarnweld
