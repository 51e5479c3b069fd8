#include "tarnweld/serializer/SenML.h"

#include <cstdint>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tarnweld/base/Exception.h"
#include "tarnweld/serializer/JsonText.h"

namespace Tarnweld::Serializer {

namespace {
constexpr std::size_t kSerializeBufferCapacity = 256;
}

namespace SENML {

Pair::Pair(const std::string& label, rapidjson::Value&& value) : label_(label), value_(std::move(value)) {}

Pair::Pair(const std::string& label, const std::string& text)
    : label_(label),
      text_(text),
      value_(rapidjson::StringRef(text_.data(), static_cast<rapidjson::SizeType>(text_.size())))
{
}

// RapidJSON has no overloads for long long as such (int64_t is long on
// 64-bit hosts), hence the casts to the fixed-width types.
Pair N(const std::string& name)
{
    return Pair("n", name);
}
Pair U(const std::string& unit)
{
    return Pair("u", unit);
}
Pair V(int value)
{
    return Pair("v", rapidjson::Value(value));
}
Pair V(unsigned int value)
{
    return Pair("v", rapidjson::Value(value));
}
Pair V(long long value)
{
    return Pair("v", rapidjson::Value(static_cast<std::int64_t>(value)));
}
Pair V(unsigned long long value)
{
    return Pair("v", rapidjson::Value(static_cast<std::uint64_t>(value)));
}
Pair V(double value)
{
    return Pair("v", rapidjson::Value(value));
}
Pair VS(const std::string& value)
{
    return Pair("vs", value);
}
Pair VB(bool value)
{
    return Pair("vb", rapidjson::Value(value));
}
Pair VD(const std::string& value)
{
    return Pair("vd", value);
}
Pair S(int value)
{
    return Pair("s", rapidjson::Value(value));
}
Pair S(unsigned int value)
{
    return Pair("s", rapidjson::Value(value));
}
Pair S(long long value)
{
    return Pair("s", rapidjson::Value(static_cast<std::int64_t>(value)));
}
Pair S(unsigned long long value)
{
    return Pair("s", rapidjson::Value(static_cast<std::uint64_t>(value)));
}
Pair S(double value)
{
    return Pair("s", rapidjson::Value(value));
}
Pair T(const unsigned long long& time)
{
    return Pair("t", rapidjson::Value(static_cast<std::uint64_t>(time)));
}
Pair UT(const unsigned long long& updateTime)
{
    return Pair("ut", rapidjson::Value(static_cast<std::uint64_t>(updateTime)));
}

SenML& RECORD_START(SenML& senml)
{
    senml.currentRecord_.SetObject();
    return senml;
}

SenML& BASE(SenML& senml)
{
    senml.base_ = true;
    return senml;
}

SenML& RECORD_STOP(SenML& senml)
{
    senml.base_ = false;
    // A stop without a start appends nothing: a null record is no SenML
    // record. A document that no longer holds an array (after
    // Deserialize of an object, say) cannot take records either.
    if (senml.currentRecord_.IsObject() && senml.document_.IsArray()) {
        senml.document_.PushBack(senml.currentRecord_, senml.document_.GetAllocator());
    }
    senml.currentRecord_.SetNull();
    return senml;
}

std::ostream& operator<<(std::ostream& stream, const SenML& senml)
{
    return stream << senml.Serialize();
}

}  // namespace SENML

SenML::SenML() : SenML(std::string()) {}

SenML::SenML(const std::string& baseName) : baseName_(baseName)
{
    document_.Parse("[]");
}

SenML& SenML::operator<<(SenML& (*manipulator)(SenML&))
{
    return manipulator(*this);
}

SenML& SenML::operator<<(const SENML::Pair& pair)
{
    if (!currentRecord_.IsObject()) {
        return *this;
    }
    std::string label = pair.GetLabel();
    SetupBaseKey(label);
    base_ = false;

    auto& allocator = document_.GetAllocator();
    rapidjson::Value key(label.data(), static_cast<rapidjson::SizeType>(label.size()), allocator);
    // Copying a value keeps a text that the value merely points at as a
    // pointer; the record has to own its texts, so they are copied by hand.
    const rapidjson::Value& source = pair.GetValue();
    rapidjson::Value value;
    if (source.IsString()) {
        value.SetString(source.GetString(), source.GetStringLength(), allocator);
    } else {
        value.CopyFrom(source, allocator);
    }
    currentRecord_.AddMember(key, value, allocator);
    return *this;
}

void SenML::SetupBaseKey(std::string& label)
{
    if (base_) {
        label.insert(0, "b");
    }
}

void SenML::Deserialize(const std::string& text)
{
    ParseJsonText(document_, text);
}

std::string SenML::Serialize() const
{
    if (!IsValid()) {
        throw Exception("SenML", "Serialization failed. Base name empty!");
    }
    rapidjson::StringBuffer buffer(nullptr, kSerializeBufferCapacity);
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // The writer refuses NaN and infinity (JSON has no form for them) and
    // stops half-way; such a text must not leave here as if it were whole.
    if (!document_.Accept(writer)) {
        throw Exception("SenML", "Serialization failed. Value not representable in JSON!");
    }
    return std::string(buffer.GetString(), buffer.GetSize());
}

void SenML::Clear()
{
    document_.Parse("[]");
}

bool SenML::IsEmpty()
{
    return !document_.HasParseError() && document_.IsArray() && document_.Empty();
}

bool SenML::IsValid() const
{
    return !baseName_.empty();
}

}  // namespace Tarnweld::Serializer
