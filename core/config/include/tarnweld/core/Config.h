#pragma once

#include <memory>
#include <string>

#include <rapidjson/document.h>

namespace Tarnweld {

// Read-only view of one JSON configuration file: each member of the root
// object is a section, each member of a section an entry. Copies share the
// parsed document; a section taken with GetSection is an independent copy.
// No locking: load once, then read; never clear or reload one copy while
// another thread reads through another.
class Config {
public:
    // Not loaded: empty path, null root, not valid.
    Config();
    // Loads path at once; load errors propagate.
    explicit Config(const std::string& path);
    // A configuration of one section: the member's value when it is an object,
    // otherwise nothing (not valid).
    explicit Config(const rapidjson::Value::ConstMemberIterator& section);

    // Throws Exception("Config", ...) when the file is missing, unreadable,
    // not JSON or not an object. An empty path does nothing.
    void LoadConfig(const std::string& path);
    void ReloadConfig();
    // A valid configuration becomes an empty object and its memory is
    // released; an invalid one is left as it is.
    void ClearConfig();

    bool IsValid() const;
    bool HasSection(const std::string& name) const;
    // Not valid when the section is missing or not an object.
    Config GetSection(const std::string& name) const;
    // The references point into the document and live until it is cleared,
    // reloaded or destroyed.
    const rapidjson::Value& GetEntry(const std::string& name) const;
    const rapidjson::Value& GetConfigEntry(const std::string& section, const std::string& entry) const;

    // True for a parsed object; throws otherwise, never returns false.
    bool ValidateConfigDocument(const rapidjson::Document& document) const;

private:
    const rapidjson::Value* FindRootMember(const std::string& name) const;

    std::string path_;
    std::shared_ptr<rapidjson::Document> document_;
};

}  // namespace Tarnweld
