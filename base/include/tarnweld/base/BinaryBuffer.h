#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Tarnweld {

// Tag byte in front of every item. The numbers are part of the wire format.
enum TBufferItemType : unsigned char {
    BUFFER_ITEM_NESTED_BUFFER = 1,
    BUFFER_ITEM_STRING = 2,
    BUFFER_ITEM_UINT8 = 3,
    BUFFER_ITEM_UINT16 = 4,
    BUFFER_ITEM_UINT32 = 5,
    BUFFER_ITEM_UINT64 = 6,
    BUFFER_ITEM_INT8 = 7,
    BUFFER_ITEM_INT16 = 8,
    BUFFER_ITEM_INT32 = 9,
    BUFFER_ITEM_INT64 = 10,
    BUFFER_ITEM_BOOL = 11,
    BUFFER_ITEM_FLOAT = 12,
    BUFFER_ITEM_DOUBLE = 13,
};

// A byte sequence of tagged items plus a read position.
//
// Numbers (and the 32-bit lengths of strings and nested buffers) are stored in
// the host's byte order: every sender and receiver runs on the same machine, so
// no conversion is done. On the big-endian target 0x00505631 is 00 50 56 31.
//
// Reads never look past the end of the content: an item whose value or declared
// length would run beyond it reads as absent (neutral value, position kept).
class BinaryBuffer {
public:
    static constexpr unsigned kDefaultCapacity = 512;

    explicit BinaryBuffer(unsigned capacity = kDefaultCapacity);
    explicit BinaryBuffer(const std::string& content);

    operator std::string() const;
    BinaryBuffer& operator=(const std::string& content);

    const unsigned char* GetBuffer() const { return content_.data(); }
    unsigned char* GetBuffer() { return content_.data(); }
    std::size_t GetBufferSize() const { return content_.size(); }
    std::size_t GetCapacity() const { return content_.capacity(); }
    std::size_t GetOffset() const { return offset_; }

    void ResetBuffer();
    void CopyData(const BinaryBuffer& other);
    bool IsEmpty() const { return content_.empty(); }
    bool IsEnd() const { return offset_ == content_.size(); }
    void ResetGetOffset() { offset_ = 0; }

    void AppendType(TBufferItemType type);
    void AppendSize(unsigned size);

    void Append(const std::string& text);
    void Append(const char* text);
    void Append(const char* data, unsigned size);
    void Append(const BinaryBuffer& nested);
    void Append(unsigned char value);
    void Append(unsigned short value);
    void Append(unsigned int value);
    void Append(unsigned long long value);
    void Append(signed char value);
    void Append(short value);
    void Append(int value);
    void Append(long long value);
    void Append(bool value);
    void Append(float value);
    void Append(double value);

    unsigned char GetUint8(bool advance);
    unsigned short GetUint16(bool advance);
    unsigned int GetUint32(bool advance);
    unsigned long long GetUint64(bool advance);
    signed char GetInt8(bool advance);
    short GetInt16(bool advance);
    int GetInt32(bool advance);
    long long GetInt64(bool advance);
    bool GetBool(bool advance);
    float GetFloat(bool advance);
    double GetDouble(bool advance);
    std::string GetString(bool advance);
    BinaryBuffer GetNestedBuffer(bool advance);

    // Skips up to count items from the read position and returns how many were
    // skipped. Unknown tags count as one-byte items; an item that would end
    // past the content stops the walk.
    int SkipNextItem(int count);

private:
    void EnsureCapacity(std::size_t minimum);
    void AppendBytes(const void* data, std::size_t size);
    void AppendLengthItem(TBufferItemType type, const void* data, std::size_t size);

    template <typename T>
    void AppendNumber(TBufferItemType type, T value);
    template <typename T>
    T GetNumber(TBufferItemType type, bool advance);

    // True when an item with this tag starts at the read position and its
    // fixed-size value lies within the content.
    bool HasFixedItem(TBufferItemType type, std::size_t valueSize) const;
    // For string and nested-buffer items: the declared length when the whole
    // item lies within the content.
    bool GetLengthItem(TBufferItemType type, std::size_t& length) const;
    std::size_t Remaining() const { return content_.size() - offset_; }

    std::vector<unsigned char> content_;
    std::size_t offset_ = 0;
};

}  // namespace Tarnweld
