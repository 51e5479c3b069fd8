/*
 * Turns a tag read into one line of text and back. The constructor keeps the UID as hexadecimal
 * text, Serialize joins the three parts with ";", and Deserialize checks the field count, then the
 * prefix, before it converts the number.
 */
#include "tarnweld/tna/TagPunch.h"

#include "tarnweld/tna/Fields.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

namespace {

std::string HexIdentifier(const std::vector<std::uint8_t>& uid)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(uid.size() * 2);
    for (const auto byte : uid) {
        // The high half goes first: 0xA1 gives "A", then "1". Zeros stay, so 0x04 gives "04".
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

}  // namespace

TagPunch::TagPunch() = default;

// prefix_ is not copied, as its member initializer already sets it to kPrefix.
TagPunch::TagPunch(const TagPunch& other) : timestamp_(other.timestamp_), tagId_(other.tagId_) {}

TagPunch::TagPunch(std::uint64_t timestamp, const std::vector<std::uint8_t>& uid)
    : timestamp_(timestamp), tagId_(HexIdentifier(uid))
{
}

TagPunch& TagPunch::operator=(const TagPunch& other)
{
    timestamp_ = other.timestamp_;
    tagId_ = other.tagId_;
    return *this;
}

bool TagPunch::IsValid() const
{
    return timestamp_ != 0 && !tagId_.empty();
}

std::string TagPunch::Serialize() const
{
    return prefix_ + ";" + std::to_string(timestamp_) + ";" + tagId_;
}

void TagPunch::Deserialize(const std::string& text)
{
    const auto fields = SplitFields(text);
    if (fields.size() != 3) {
        throw TagPunchException("Unable to decode backup data.");
    }
    if (fields[0] != prefix_) {
        throw TagPunchException("Unable to decode backup data - bad prefix.");
    }
    // std::stoll is the conversion the stored form is defined by: leading
    // blanks and a sign pass, digits end at the first other character.
    const long long timestamp = std::stoll(fields[1]);
    // The members change only after the checks and the conversion, so a bad text leaves the punch
    // as it was. A negative number wraps: "-1" becomes the largest unsigned 64-bit value.
    timestamp_ = static_cast<std::uint64_t>(timestamp);
    tagId_ = fields[2];
}

std::string TagPunch::ToString() const
{
    return "id: " + tagId_ + " timestamp: " + std::to_string(timestamp_) + " valid: " + (IsValid() ? "1" : "0");
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
