/*
 * Keeps a RapidJSON document usable from construction through moves and failed parses by parsing
 * "{}" whenever a fresh root is needed. Text enters through Deserialize and leaves through
 * Serialize, which writes whatever root is held without consulting IsValid.
 */
#include "tarnweld/serializer/Json.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tarnweld/base/Exception.h"
#include "tarnweld/serializer/JsonText.h"

namespace Tarnweld::Serializer {

namespace {
constexpr std::size_t kSerializeBufferCapacity = 256;
}

Json::Json()
{
    ResetToEmptyObject();
}

Json::Json(Json&& other) : document_(std::move(other.document_))
{
    // The move took the allocator, so a new document must be in place before "{}" is parsed into
    // it.
    other.document_ = rapidjson::Document();
    other.ResetToEmptyObject();
}

Json& Json::operator=(Json&& other)
{
    // Without this check, a self-move would end with the contents replaced by an empty object.
    if (this != &other) {
        document_ = std::move(other.document_);
        other.document_ = rapidjson::Document();
        other.ResetToEmptyObject();
    }
    return *this;
}

void Json::Deserialize(const std::string& text)
{
    if (IsEmpty()) {
        Clear();
    }
    ParseJsonText(document_, text);
    // Only syntax errors throw: "[]" passes here, yet IsValid() is then false.
    if (document_.HasParseError()) {
        throw Exception("Json",
                        "rapidjson parsing error: " + std::to_string(static_cast<int>(document_.GetParseError())));
    }
}

std::string Json::Serialize() const
{
    rapidjson::StringBuffer buffer(nullptr, kSerializeBufferCapacity);
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document_.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

void Json::Clear()
{
    ResetToEmptyObject();
}

bool Json::IsEmpty()
{
    // IsValid() goes first because ObjectEmpty() requires an object root.
    return IsValid() && document_.ObjectEmpty();
}

bool Json::IsValid() const
{
    return !document_.HasParseError() && document_.IsObject();
}

rapidjson::Document& Json::GetDocument()
{
    return document_;
}

void Json::ResetToEmptyObject()
{
    // A successful parse also clears an earlier recorded error.
    document_.Parse("{}");
}

}  // namespace Tarnweld::Serializer

namespace Tarnweld::Object {

std::ostream& operator<<(std::ostream& stream, const Serializer::Json& json)
{
    return stream << json.Serialize();
}

}  // namespace Tarnweld::Object
