/*
 * Serialises values into one byte vector as tag plus value, or tag, 32-bit length and bytes, and
 * reads them back in order. Appends go to the end and leave the read position alone, so writing
 * and reading can be mixed on one buffer. The getters first check tag and bounds through
 * HasFixedItem or GetLengthItem, then copy the value out and move offset_ only when advance is
 * true. Reads must therefore follow the order and exact types of the appends: a getter for another
 * type leaves the position where it is.
 */
#include "tarnweld/base/BinaryBuffer.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Tarnweld {

namespace {

constexpr std::size_t kTagSize = 1;
constexpr std::size_t kLengthSize = sizeof(std::uint32_t);

// Size of the value behind a fixed-size tag; 0 for length-prefixed and unknown tags.
std::size_t FixedValueSize(unsigned char tag)
{
    // These sizes must equal the sizeof(T) that AppendNumber writes for the same tag, otherwise
    // SkipNextItem lands in the middle of an item.
    switch (tag) {
    case BUFFER_ITEM_UINT8:
    case BUFFER_ITEM_INT8:
    case BUFFER_ITEM_BOOL:
        return 1;
    case BUFFER_ITEM_UINT16:
    case BUFFER_ITEM_INT16:
        return 2;
    case BUFFER_ITEM_UINT32:
    case BUFFER_ITEM_INT32:
    case BUFFER_ITEM_FLOAT:
        return 4;
    case BUFFER_ITEM_UINT64:
    case BUFFER_ITEM_INT64:
    case BUFFER_ITEM_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

}  // namespace

BinaryBuffer::BinaryBuffer(unsigned capacity)
{
    // Only reserves memory; the buffer still starts empty, with size 0.
    content_.reserve(capacity);
}

BinaryBuffer::BinaryBuffer(const std::string& content) : content_(content.begin(), content.end()) {}

BinaryBuffer::operator std::string() const
{
    return std::string(content_.begin(), content_.end());
}

BinaryBuffer& BinaryBuffer::operator=(const std::string& content)
{
    content_.assign(content.begin(), content.end());
    // A position kept from the old content could lie beyond the new end, and Remaining() would
    // then wrap around to a huge value.
    offset_ = 0;
    return *this;
}

void BinaryBuffer::ResetBuffer()
{
    content_.clear();
    offset_ = 0;
}

// Appends the raw bytes without tag or length, so the items of other become direct items of this
// buffer. Append(const BinaryBuffer&) wraps them into a single nested item instead.
void BinaryBuffer::CopyData(const BinaryBuffer& other)
{
    // Copy first: other may be this buffer.
    const std::vector<unsigned char> bytes = other.content_;
    AppendBytes(bytes.data(), bytes.size());
}

void BinaryBuffer::EnsureCapacity(std::size_t minimum)
{
    if (content_.capacity() < minimum) {
        content_.reserve(minimum);
    }
}

void BinaryBuffer::AppendBytes(const void* data, std::size_t size)
{
    // Lets callers pass a null pointer with size 0, as Append does for null text.
    if (size == 0) {
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    content_.insert(content_.end(), bytes, bytes + size);
}

void BinaryBuffer::AppendType(TBufferItemType type)
{
    content_.push_back(static_cast<unsigned char>(type));
}

void BinaryBuffer::AppendSize(unsigned size)
{
    const std::uint32_t length = size;
    AppendBytes(&length, sizeof(length));
}

// The length check comes before the first write, so a throw leaves no half-written item behind.
// The text "abc" takes 8 bytes: tag 2, four length bytes holding 3, then the three characters.
void BinaryBuffer::AppendLengthItem(TBufferItemType type, const void* data, std::size_t size)
{
    // The length field is 32 bits wide; a longer value cannot be framed.
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("BinaryBuffer: item longer than 4 GiB");
    }
    AppendType(type);
    AppendSize(static_cast<unsigned>(size));
    AppendBytes(data, size);
}

template <typename T>
void BinaryBuffer::AppendNumber(TBufferItemType type, T value)
{
    EnsureCapacity(kDefaultCapacity);
    AppendType(type);
    AppendBytes(&value, sizeof(value));
}

void BinaryBuffer::Append(const std::string& text)
{
    EnsureCapacity(kDefaultCapacity);
    AppendLengthItem(BUFFER_ITEM_STRING, text.data(), text.size());
}

void BinaryBuffer::Append(const char* text)
{
    EnsureCapacity(kDefaultCapacity);
    // Null text is stored as an empty string item, so the reader still finds an item in this
    // place. strlen stops at the first zero byte; the overloads taking a std::string or a size
    // keep embedded zeros.
    AppendLengthItem(BUFFER_ITEM_STRING, text, text ? std::strlen(text) : 0);
}

void BinaryBuffer::Append(const char* data, unsigned size)
{
    EnsureCapacity(size > kDefaultCapacity ? size : kDefaultCapacity);
    AppendLengthItem(BUFFER_ITEM_STRING, data, data ? size : 0);
}

void BinaryBuffer::Append(const BinaryBuffer& nested)
{
    // Copy first: nested may be this buffer.
    const std::vector<unsigned char> bytes = nested.content_;
    EnsureCapacity(kDefaultCapacity);
    AppendLengthItem(BUFFER_ITEM_NESTED_BUFFER, bytes.data(), bytes.size());
}

void BinaryBuffer::Append(unsigned char value)
{
    AppendNumber(BUFFER_ITEM_UINT8, value);
}
void BinaryBuffer::Append(unsigned short value)
{
    AppendNumber(BUFFER_ITEM_UINT16, value);
}
void BinaryBuffer::Append(unsigned int value)
{
    AppendNumber(BUFFER_ITEM_UINT32, value);
}
void BinaryBuffer::Append(unsigned long long value)
{
    AppendNumber(BUFFER_ITEM_UINT64, value);
}
void BinaryBuffer::Append(signed char value)
{
    AppendNumber(BUFFER_ITEM_INT8, value);
}
void BinaryBuffer::Append(short value)
{
    AppendNumber(BUFFER_ITEM_INT16, value);
}
void BinaryBuffer::Append(int value)
{
    AppendNumber(BUFFER_ITEM_INT32, value);
}
void BinaryBuffer::Append(long long value)
{
    AppendNumber(BUFFER_ITEM_INT64, value);
}
void BinaryBuffer::Append(bool value)
{
    // Converted to one byte holding 0 or 1, so the stored size does not depend on sizeof(bool).
    AppendNumber(BUFFER_ITEM_BOOL, static_cast<unsigned char>(value ? 1 : 0));
}
void BinaryBuffer::Append(float value)
{
    AppendNumber(BUFFER_ITEM_FLOAT, value);
}
void BinaryBuffer::Append(double value)
{
    AppendNumber(BUFFER_ITEM_DOUBLE, value);
}

bool BinaryBuffer::HasFixedItem(TBufferItemType type, std::size_t valueSize) const
{
    // The order of the tests matters: the first guarantees at least one remaining byte, so reading
    // the tag is valid and the subtraction cannot wrap. With 4 bytes left, a 32-bit value fails
    // because 4 - 1 = 3 is less than 4.
    return offset_ < content_.size() && content_[offset_] == type && Remaining() - kTagSize >= valueSize;
}

bool BinaryBuffer::GetLengthItem(TBufferItemType type, std::size_t& length) const
{
    // Treats the length field as a 4-byte value behind the tag, which proves it can be read before
    // it is.
    if (!HasFixedItem(type, kLengthSize)) {
        return false;
    }
    std::uint32_t declared = 0;
    std::memcpy(&declared, &content_[offset_ + kTagSize], kLengthSize);
    // Subtracts from the known remainder rather than adding to declared, since a huge declared
    // length could overflow a 32-bit size_t. On failure, length is left untouched.
    if (Remaining() - kTagSize - kLengthSize < declared) {
        return false;
    }
    length = declared;
    return true;
}

template <typename T>
T BinaryBuffer::GetNumber(TBufferItemType type, bool advance)
{
    if (!HasFixedItem(type, sizeof(T))) {
        // A stored zero returns the same value; only an unchanged offset after an advancing read
        // tells the two apart.
        return T{};
    }
    T value{};
    // Items are packed without padding, so the value may be unaligned; memcpy copes with that
    // where a pointer cast would not.
    std::memcpy(&value, &content_[offset_ + kTagSize], sizeof(T));
    if (advance) {
        offset_ += kTagSize + sizeof(T);
    }
    return value;
}

unsigned char BinaryBuffer::GetUint8(bool advance)
{
    return GetNumber<unsigned char>(BUFFER_ITEM_UINT8, advance);
}
unsigned short BinaryBuffer::GetUint16(bool advance)
{
    return GetNumber<unsigned short>(BUFFER_ITEM_UINT16, advance);
}
unsigned int BinaryBuffer::GetUint32(bool advance)
{
    return GetNumber<unsigned int>(BUFFER_ITEM_UINT32, advance);
}
unsigned long long BinaryBuffer::GetUint64(bool advance)
{
    return GetNumber<unsigned long long>(BUFFER_ITEM_UINT64, advance);
}
signed char BinaryBuffer::GetInt8(bool advance)
{
    return GetNumber<signed char>(BUFFER_ITEM_INT8, advance);
}
short BinaryBuffer::GetInt16(bool advance)
{
    return GetNumber<short>(BUFFER_ITEM_INT16, advance);
}
int BinaryBuffer::GetInt32(bool advance)
{
    return GetNumber<int>(BUFFER_ITEM_INT32, advance);
}
long long BinaryBuffer::GetInt64(bool advance)
{
    return GetNumber<long long>(BUFFER_ITEM_INT64, advance);
}
float BinaryBuffer::GetFloat(bool advance)
{
    return GetNumber<float>(BUFFER_ITEM_FLOAT, advance);
}
double BinaryBuffer::GetDouble(bool advance)
{
    return GetNumber<double>(BUFFER_ITEM_DOUBLE, advance);
}

bool BinaryBuffer::GetBool(bool advance)
{
    // Read as a plain byte because copying anything but 0 or 1 into a bool is undefined. Other
    // byte values, and an absent item, give false.
    return GetNumber<unsigned char>(BUFFER_ITEM_BOOL, advance) == 1;
}

std::string BinaryBuffer::GetString(bool advance)
{
    std::size_t length = 0;
    if (!GetLengthItem(BUFFER_ITEM_STRING, length)) {
        return std::string();
    }
    const std::size_t start = offset_ + kTagSize + kLengthSize;
    std::string text(content_.begin() + start, content_.begin() + start + length);
    if (advance) {
        offset_ = start + length;
    }
    return text;
}

BinaryBuffer BinaryBuffer::GetNestedBuffer(bool advance)
{
    // The result owns a copy of the bytes and has its own read position at 0, so reading it does
    // not move this buffer.
    BinaryBuffer nested(kDefaultCapacity);
    std::size_t length = 0;
    if (!GetLengthItem(BUFFER_ITEM_NESTED_BUFFER, length)) {
        return nested;
    }
    const std::size_t start = offset_ + kTagSize + kLengthSize;
    nested.content_.insert(nested.content_.end(), content_.begin() + start, content_.begin() + start + length);
    if (advance) {
        offset_ = start + length;
    }
    return nested;
}

// A nested buffer counts as one item, whatever it contains. When the walk stops early, the items
// already skipped stay skipped and the position rests on the one that does not fit.
int BinaryBuffer::SkipNextItem(int count)
{
    int skipped = 0;
    while (skipped < count && offset_ < content_.size()) {
        const unsigned char tag = content_[offset_];
        // Starts at the tag byte, so each round moves forward even for an unknown tag and the loop
        // ends.
        std::size_t itemSize = kTagSize;
        if (tag == BUFFER_ITEM_NESTED_BUFFER || tag == BUFFER_ITEM_STRING) {
            std::size_t length = 0;
            if (!GetLengthItem(static_cast<TBufferItemType>(tag), length)) {
                break;
            }
            itemSize += kLengthSize + length;
        } else {
            itemSize += FixedValueSize(tag);
            if (itemSize > Remaining()) {
                break;
            }
        }
        offset_ += itemSize;
        ++skipped;
    }
    return skipped;
}

}  // namespace Tarnweld
