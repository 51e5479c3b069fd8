#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

struct SUciOption {
    std::string name;
    bool isList = false;
    std::vector<std::string> values;  // one element for a plain option
};

struct SUciSection {
    std::string type;
    std::string name;  // generated for anonymous sections
    bool anonymous = false;
    std::vector<SUciOption> options;  // file order

    SUciOption* FindOption(const std::string& option);
    const SUciOption* FindOption(const std::string& option) const;
};

// What an anonymous section is called: "cfg", libuci's section counter at the
// time the section was created (two hex digits or more) and four hex digits of
// a hash of its type. Stable while the sections before it stay the same, so a
// name that "get" returned can be used in "set".
std::string AnonymousSectionName(unsigned counter, const std::string& type);

// One configuration as libuci holds it in memory, with libuci's edit
// primitives. Each primitive tells whether it changed anything, so that the
// caller stages a change only where libuci would have recorded one.
class UciPackage {
public:
    std::vector<SUciSection>& Sections() { return sections_; }
    const std::vector<SUciSection>& Sections() const { return sections_; }

    SUciSection* FindSection(const std::string& name);
    const SUciSection* FindSection(const std::string& name) const;

    // A section by name or by "@TYPE[N]" ("@[N]": any type; negative N counts
    // from the end). Malformed: the reference is neither.
    enum class ELookup { Found, Missing, Malformed };
    ELookup Lookup(const std::string& reference, std::size_t& index) const;

    // A new anonymous section at the end; returns its generated name.
    std::string AddSection(const std::string& type);
    // Creates the named section at the end, or gives an existing one another
    // type in place. False when it already had that type.
    bool SetSectionType(const std::string& name, const std::string& type);
    bool DeleteSection(const std::string& name);

    enum class ESet { Unchanged, Set, Removed };
    // An empty value deletes the option; a list becomes a plain option.
    ESet SetOption(SUciSection& section, const std::string& option, const std::string& value);
    // Appends to a list; a plain option becomes a list that starts with its value.
    void AddListValue(SUciSection& section, const std::string& option, const std::string& value);
    bool DeleteOption(SUciSection& section, const std::string& option);

private:
    std::vector<SUciSection> sections_;
    // libuci's n_section: counts every section ever created in this load,
    // deleted ones included, and so numbers the anonymous ones.
    unsigned created_ = 0;
};

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
