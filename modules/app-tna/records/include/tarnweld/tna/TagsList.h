#pragma once

#include <string>
#include <vector>

#include "tarnweld/tna/IFileContent.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// The allowed tag identifiers. Text form: every identifier followed by ";".
class TagsList : public IFileContent {
public:
    TagsList() = default;
    explicit TagsList(const std::vector<std::string>& tags) : tags_(tags) {}
    ~TagsList() override = default;

    std::string Serialize() const override;
    // Takes every field, empty ones included; never fails.
    void Deserialize(const std::string& text) override;

    const std::vector<std::string>& GetTags() const { return tags_; }

private:
    std::vector<std::string> tags_;
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
