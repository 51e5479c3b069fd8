#pragma once

#include <ostream>
#include <string>

#include <rapidjson/document.h>

#include "tarnweld/serializer/ISerializer.h"

namespace Tarnweld::Serializer {

class SenML;

namespace SENML {

// One label with its value, ready to be put into a record.
//
// A text value is kept inside the pair and the RapidJSON value only points
// at it, so no allocator has to outlive the pair. For that pointer to stay
// right the pair is never copied or moved; the pair makers still return it
// by value, which C++17 builds in place.
class Pair {
public:
    Pair(const std::string& label, rapidjson::Value&& value);
    Pair(const std::string& label, const std::string& text);
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    Pair(Pair&&) = delete;
    Pair& operator=(Pair&&) = delete;
    ~Pair() = default;

    const std::string& GetLabel() const { return label_; }
    const rapidjson::Value& GetValue() const { return value_; }

private:
    std::string label_;
    std::string text_;
    rapidjson::Value value_;
};

Pair N(const std::string& name);
Pair U(const std::string& unit);
Pair V(int value);
Pair V(unsigned int value);
Pair V(long long value);
Pair V(unsigned long long value);
Pair V(double value);
Pair VS(const std::string& value);
Pair VB(bool value);
// The caller passes the data already in base64url.
Pair VD(const std::string& value);
Pair S(int value);
Pair S(unsigned int value);
Pair S(long long value);
Pair S(unsigned long long value);
Pair S(double value);
Pair T(const unsigned long long& time);
Pair UT(const unsigned long long& updateTime);

// Manipulators: RECORD_START opens an empty record, BASE makes the next
// label a base label ("n" -> "bn"), RECORD_STOP appends the record to the
// document.
SenML& RECORD_START(SenML& senml);
SenML& BASE(SenML& senml);
SenML& RECORD_STOP(SenML& senml);

}  // namespace SENML

// A SenML document (a JSON array of records), built record by record:
//
//   senml << SENML::RECORD_START << SENML::BASE << SENML::N("urn:dev:x")
//         << SENML::N("temperature") << SENML::V(21.5) << SENML::RECORD_STOP;
//
// The base name is what makes the object usable: without one it is not
// valid and refuses to serialize.
class SenML : private ISerializer {
public:
    SenML();
    explicit SenML(const std::string& baseName);
    SenML(const SenML&) = delete;
    SenML& operator=(const SenML&) = delete;
    ~SenML() = default;

    SenML& operator<<(SenML& (*manipulator)(SenML&));
    // Ignored unless a record is open.
    SenML& operator<<(const SENML::Pair& pair);

    // Puts "b" in front of the label while the base flag is set.
    void SetupBaseKey(std::string& label);

    const std::string& GetBaseName() const { return baseName_; }
    void SetBaseName(const std::string& baseName) { baseName_ = baseName; }

    rapidjson::Document& GetDocument() { return document_; }

    // A parse error is only recorded: IsEmpty() is false afterwards.
    void Deserialize(const std::string& text) override;
    // Throws Exception("SenML", "Serialization failed. Base name empty!")
    // without a base name.
    std::string Serialize() const override;
    void Clear() override;
    bool IsEmpty() override;
    // True when there is a base name; the document plays no part.
    bool IsValid() const override;

private:
    friend SenML& SENML::RECORD_START(SenML& senml);
    friend SenML& SENML::BASE(SenML& senml);
    friend SenML& SENML::RECORD_STOP(SenML& senml);

    rapidjson::Document document_;
    std::string baseName_;
    // An object while a record is open, null otherwise.
    rapidjson::Value currentRecord_;
    bool base_ = false;
};

namespace SENML {

std::ostream& operator<<(std::ostream& stream, const SenML& senml);

}  // namespace SENML

}  // namespace Tarnweld::Serializer
