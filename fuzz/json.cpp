// Parses arbitrary bytes as a JSON document. Whatever parses must serialize to
// text that parses again into a document of the same kind; whatever does not
// must throw the system's exception and leave the document not valid. The
// texts are not compared: RapidJSON's default number conversion may read a
// long double literal one unit in the last place off.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tarnweld/base/Exception.h"
#include "tarnweld/serializer/Json.h"

using Tarnweld::Serializer::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Json json;
    try {
        json.Deserialize(text);
    } catch (const Tarnweld::Exception&) {
        if (json.IsValid()) {
            std::abort();
        }
        json.Clear();
        if (!json.IsValid() || json.Serialize() != "{}") {
            std::abort();
        }
        return 0;
    }

    const std::string once = json.Serialize();
    Json again;
    again.Deserialize(once);  // throwing here is a finding, too
    if (again.IsValid() != json.IsValid()) {
        std::abort();
    }
    return 0;
}
