#pragma once

#include <ostream>
#include <string>

#include <rapidjson/document.h>

#include "tarnweld/serializer/ISerializer.h"

namespace Tarnweld::Serializer {

// Owner of one RapidJSON document whose root is meant to be an object.
// Encoders fill it through GetDocument() and call Serialize(); decoders call
// Deserialize() and walk GetDocument().
class Json : public ISerializer {
public:
    Json();
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
    // A moved-from Json is left empty and valid, not with a document that has
    // lost its allocator.
    Json(Json&& other);
    Json& operator=(Json&& other);
    ~Json() = default;

    // Throws Exception("Json", "rapidjson parsing error: <code>") on bad text;
    // the previous root then stays and the error is recorded (not valid).
    void Deserialize(const std::string& text) override;
    std::string Serialize() const override;
    void Clear() override;
    bool IsEmpty() override;
    bool IsValid() const override;

    rapidjson::Document& GetDocument();

private:
    void ResetToEmptyObject();

    rapidjson::Document document_;
};

}  // namespace Tarnweld::Serializer

namespace Tarnweld::Object {

std::ostream& operator<<(std::ostream& stream, const Serializer::Json& json);

}  // namespace Tarnweld::Object
