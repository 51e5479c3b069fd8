#pragma once

#include <string>

namespace Tarnweld {
namespace Applications {
namespace TNA {

// Everything that is kept in a file has a text form.
class IFileContent {
public:
    virtual ~IFileContent() = default;
    virtual std::string Serialize() const = 0;
    // Replaces the object's content from the text.
    virtual void Deserialize(const std::string& text) = 0;
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
