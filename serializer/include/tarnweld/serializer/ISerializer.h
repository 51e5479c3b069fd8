#pragma once

#include <string>

namespace Tarnweld::Serializer {

// Common face of the text forms (JSON document, SenML). The destructor is
// protected and not virtual: serializers are owned by their concrete type,
// never deleted through this interface.
class ISerializer {
public:
    virtual void Deserialize(const std::string& text) = 0;
    virtual std::string Serialize() const = 0;
    virtual void Clear() = 0;
    virtual bool IsEmpty() = 0;
    virtual bool IsValid() const = 0;

protected:
    ISerializer() = default;
    ISerializer(const ISerializer&) = default;
    ISerializer& operator=(const ISerializer&) = default;
    ~ISerializer() = default;
};

}  // namespace Tarnweld::Serializer
