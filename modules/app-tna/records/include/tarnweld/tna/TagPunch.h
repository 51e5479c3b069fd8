#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarnweld/base/Exception.h"
#include "tarnweld/tna/IFileContent.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

class TagPunchException : public Exception {
public:
    explicit TagPunchException(const std::string& message) : Exception("TagPunch", message) {}
};

// One tag read: when (the reading device's time of update, seconds) and which
// tag (its UID as upper-case hexadecimal digits). Text form:
// "TNA_TP;<timestamp>;<identifier>".
class TagPunch : public IFileContent {
public:
    static constexpr const char* kPrefix = "TNA_TP";

    TagPunch();
    TagPunch(const TagPunch& other);
    TagPunch(std::uint64_t timestamp, const std::vector<std::uint8_t>& uid);
    TagPunch& operator=(const TagPunch& other);
    ~TagPunch() override = default;

    bool IsValid() const;

    std::string Serialize() const override;
    // Throws TagPunchException for a wrong field count or prefix, and the
    // standard invalid_argument/out_of_range errors for a timestamp that is
    // not a signed 64-bit decimal number. The object is left as it was then.
    void Deserialize(const std::string& text) override;

    std::uint64_t GetTimestamp() const { return timestamp_; }
    const std::string& GetTagId() const { return tagId_; }
    const std::string& GetPrefix() const { return prefix_; }

    // "id: <identifier> timestamp: <timestamp> valid: <1|0>", for logs.
    std::string ToString() const;

private:
    std::uint64_t timestamp_ = 0;
    std::string tagId_;
    std::string prefix_ = kPrefix;
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
