/*
 * Loads a JSON file into a shared RapidJSON document and looks up sections and entries in it.
 * LoadConfig checks that the file exists, reads it whole, parses it and validates the result;
 * lookups then go through FindRootMember, which finds nothing unless the document is a parsed
 * object. Copies of a Config point to the same document, so loading or clearing one changes them
 * all, whereas GetSection makes a deep copy.
 */
#include "tarnweld/core/Config.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "tarnweld/base/Exception.h"
#include "tarnweld/serializer/JsonText.h"

namespace Tarnweld {

namespace {

constexpr const char* kSource = "Config";

// Null covers both an absent name and a value that is not an object. The type is tested first
// because RapidJSON's FindMember requires an object.
const rapidjson::Value* FindMember(const rapidjson::Value& object, const std::string& name)
{
    if (!object.IsObject()) {
        return nullptr;
    }
    // Compared by length and bytes, so names are matched exactly even when
    // they hold a NUL; the first of duplicate names wins.
    const rapidjson::Value key(rapidjson::StringRef(name.data(), name.size()));
    const auto member = object.FindMember(key);
    return member == object.MemberEnd() ? nullptr : &member->value;
}

}  // namespace

Config::Config() : document_(std::make_shared<rapidjson::Document>()) {}

Config::Config(const std::string& path) : path_(path), document_(std::make_shared<rapidjson::Document>())
{
    LoadConfig(path);
}

// The iterator is dereferenced at once, so it must not be the end iterator. path_ stays empty, so
// ReloadConfig on a valid section empties it and loads nothing.
Config::Config(const rapidjson::Value::ConstMemberIterator& section)
    : document_(std::make_shared<rapidjson::Document>())
{
    if (section->value.IsObject()) {
        document_->CopyFrom(section->value, document_->GetAllocator());
    }
}

void Config::LoadConfig(const std::string& path)
{
    if (path.empty()) {
        return;
    }
    // Set before the checks, so the messages can name the file and ReloadConfig can retry after a
    // failure.
    path_ = path;

    std::error_code error;
    // The error_code overload reports failure through the returned type instead of throwing.
    const auto type = std::filesystem::status(path_, error).type();
    if (type == std::filesystem::file_type::none || type == std::filesystem::file_type::not_found) {
        throw Exception(kSource, "Config::LoadConfig: failed on loading " + path_ + " file doesn't exist.");
    }

    std::ifstream file(path_, std::ios::in | std::ios::binary);
    // These iterators read the stream buffer directly and leave the stream's flags alone. An empty
    // file therefore still tests good() below, while one that failed to open does not.
    const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // A file that opens but is empty is left to the parser, which reports it
    // as an empty document.
    if (!file.good() && content.empty()) {
        throw Exception(kSource, "Config::LoadConfig: failed on loading " + path_ + " empty file content.");
    }

    Serializer::ParseJsonText(*document_, content);
    // A throw here leaves the rejected document in place, so IsValid() is false until a later load
    // succeeds; the previous content is gone.
    ValidateConfigDocument(*document_);
}

void Config::ReloadConfig()
{
    ClearConfig();
    LoadConfig(path_);
}

void Config::ClearConfig()
{
    if (!IsValid()) {
        return;
    }
    // Swapping in a fresh document gives it a fresh allocator: the old tree's
    // memory pool goes away with the temporary, and the parse state is reset.
    rapidjson::Document empty;
    empty.SetObject();
    // Swaps the contents and not the shared pointer, so copies of this Config see the empty object
    // too.
    document_->Swap(empty);
}

bool Config::IsValid() const
{
    return !document_->HasParseError() && document_->IsObject();
}

bool Config::HasSection(const std::string& name) const
{
    return FindRootMember(name) != nullptr;
}

Config Config::GetSection(const std::string& name) const
{
    if (!IsValid()) {
        return Config();
    }
    const rapidjson::Value key(rapidjson::StringRef(name.data(), name.size()));
    // The const view selects the FindMember that returns a ConstMemberIterator, which the section
    // constructor takes.
    const auto& root = static_cast<const rapidjson::Value&>(*document_);
    const auto member = root.FindMember(key);
    if (member == root.MemberEnd()) {
        return Config();
    }
    return Config(member);
}

const rapidjson::Value& Config::GetEntry(const std::string& name) const
{
    const rapidjson::Value* value = FindRootMember(name);
    if (value == nullptr) {
        throw Exception(kSource, "Config::GetEntry: couldn't resolve '" + name + "' ");
    }
    return *value;
}

const rapidjson::Value& Config::GetConfigEntry(const std::string& section, const std::string& entry) const
{
    const rapidjson::Value* sectionValue = FindRootMember(section);
    // A missing section, a section that is not an object and a missing entry all end in the same
    // error.
    const rapidjson::Value* value = sectionValue == nullptr ? nullptr : FindMember(*sectionValue, entry);
    if (value == nullptr) {
        throw Exception(kSource, "Config::GetConfigEntry: couldn't resolve '" + section + "." + entry + "' ");
    }
    return *value;
}

bool Config::ValidateConfigDocument(const rapidjson::Document& document) const
{
    // Tested before the type, so broken text is reported with its parse error code and not as a
    // wrong root.
    if (document.HasParseError()) {
        throw Exception(kSource, "Config::LoadConfig: parse error " + path_ + "  " +
                                     std::to_string(static_cast<int>(document.GetParseError())));
    }
    if (!document.IsObject()) {
        throw Exception(kSource, "Config::LoadConfig: is not an object " + path_);
    }
    return true;
}

const rapidjson::Value* Config::FindRootMember(const std::string& name) const
{
    if (!IsValid()) {
        return nullptr;
    }
    return FindMember(*document_, name);
}

}  // namespace Tarnweld
