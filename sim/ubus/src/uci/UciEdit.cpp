// set, add and delete, step by step as rpcd runs them: the same checks in
// the same order, the same status when several values fail, and nothing
// staged unless the whole call succeeds.
#include "UciRules.h"
#include "tarnweld/sim/ubus/Json.h"
#include "tarnweld/sim/ubus/Status.h"
#include "tarnweld/sim/ubus/UciObject.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

namespace {

using UciRules::FormatValue;
using UciRules::IsName;

// The section a call works on: found once, then known by its real name
// (an "@TYPE[N]" reference is staged under the name it resolves to).
struct STarget {
    // The caller's text until Resolve() succeeds, then the section's own name.
    std::string reference;
    bool found = false;
};

// Returns a pointer into the package's sections, which holds until a section is added or deleted.
// When the lookup fails, malformed references included, the target stays as it was.
SUciSection* Resolve(UciPackage& package, STarget& target)
{
    std::size_t index = 0;
    if (package.Lookup(target.reference, index) != UciPackage::ELookup::Found) {
        return nullptr;
    }
    SUciSection* section = &package.Sections()[index];
    target.reference = section->name;
    target.found = true;
    return section;
}

// Adds an entry only when the package changed. An empty value deletes the option in SetOption(),
// so it is staged as a "remove" without a value; ESet::Unchanged leaves no entry.
void Record(UciPackage::ESet result, const SUciSection& section, const std::string& option, const std::string& value,
            std::vector<TUciChange>& changes)
{
    if (result == UciPackage::ESet::Set) {
        changes.push_back({"set", section.name, option, value});
    } else if (result == UciPackage::ESet::Removed) {
        changes.push_back({"remove", section.name, option});
    }
}

// Records the removal without looking at the result of DeleteOption(), so callers check first that
// the option exists. Pointers to the section's options are no longer valid afterwards.
void RemoveOption(UciPackage& package, SUciSection& section, const std::string& option,
                  std::vector<TUciChange>& changes)
{
    package.DeleteOption(section, option);
    changes.push_back({"remove", section.name, option});
}

// rpc_uci_merge_set(): an array replaces the option with a list; a value
// replaces a list; an equal value changes nothing.
int MergeSet(UciPackage& package, STarget& target, const std::string& option, const rapidjson::Value& value,
             std::vector<TUciChange>& changes)
{
    // Checked before the section is looked up, so a bad option name in a missing section gives
    // StatusInvalidArgument, not StatusNotFound.
    if (!IsName(option)) {
        return StatusInvalidArgument;
    }
    SUciSection* section = Resolve(package, target);
    if (section == nullptr) {
        return StatusNotFound;
    }
    const SUciOption* existing = section->FindOption(option);
    if (value.IsArray()) {
        // AddListValue() appends to whatever is there, so the old value or list has to go first
        // for the array to replace it.
        if (existing != nullptr) {
            RemoveOption(package, *section, option, changes);
        }
        // Elements that do not convert are skipped. An empty array ends with StatusInvalidArgument
        // after the removal above, but Set() then stages nothing.
        int status = StatusInvalidArgument;  // unless one element converts
        for (const auto& element : value.GetArray()) {
            if (const auto text = FormatValue(element)) {
                package.AddListValue(*section, option, *text);
                changes.push_back({"list-add", section->name, option, *text});
                status = StatusOk;
            }
        }
        return status;
    }
    // The pointer is cleared because the option it referred to is erased, and the null makes the
    // code below set the value afresh. If the new text is empty, SetOption() finds nothing to
    // delete and reports no change, so only this removal is recorded.
    if (existing != nullptr && existing->isList) {
        RemoveOption(package, *section, option, changes);
        existing = nullptr;
    }
    const auto text = FormatValue(value);
    if (!text) {
        return StatusInvalidArgument;
    }
    // Reading front() relies on an option holding at least one value.
    if (existing == nullptr || existing->values.front() != *text) {
        Record(package.SetOption(*section, option, *text), *section, option, *text, changes);
    }
    return StatusOk;
}

// rpc_uci_merge_delete(): the options of an array that exist, the named
// option, or the whole section.
int MergeDelete(UciPackage& package, const std::string& reference, const rapidjson::Value* what,
                std::vector<TUciChange>& changes)
{
    STarget target{reference};
    SUciSection* section = Resolve(package, target);
    if (section == nullptr) {
        return StatusNotFound;
    }
    if (what == nullptr) {
        // Copied, because deleting the section destroys the string it holds.
        const std::string name = section->name;
        package.DeleteSection(name);
        changes.push_back({"remove", name});
        return StatusOk;
    }
    if (what->IsArray()) {
        // Names that are missing and elements that are no strings are passed over. One removed
        // option is enough for success; an empty array gives StatusNotFound.
        int status = StatusNotFound;
        for (const auto& element : what->GetArray()) {
            if (element.IsString() && section->FindOption(Text(element)) != nullptr) {
                RemoveOption(package, *section, Text(element), changes);
                status = StatusOk;
            }
        }
        return status;
    }
    // By now this is a string, as Delete() passes an array, a string or null.
    if (section->FindOption(Text(*what)) == nullptr) {
        return StatusNotFound;
    }
    RemoveOption(package, *section, Text(*what), changes);
    return StatusOk;
}

}  // namespace

// Works on a package loaded for this call and collects each edit as a change. Only the changes are
// kept, through Stage(); the edited package is dropped, so a failed call leaves no trace.
SUciAnswer UciObject::Set(const rapidjson::Value& data)
{
    const auto* config = StringMember(data, "config");
    const auto* values = ObjectMember(data, "values");
    const auto* section = StringMember(data, "section");
    const auto* type = StringMember(data, "type");
    const auto* match = ObjectMember(data, "match");
    // Besides "config" and "values", at least one way to choose sections is needed. If "section"
    // is given, "type" and "match" are not used for choosing.
    if (config == nullptr || values == nullptr || (section == nullptr && type == nullptr && match == nullptr)) {
        return {StatusInvalidArgument, std::nullopt, std::nullopt};
    }
    if (section != nullptr && !UciRules::IsSectionReference(Text(*section))) {
        return {StatusInvalidArgument, std::nullopt, std::nullopt};
    }
    SLoaded loaded;
    // The test relies on StatusOk being zero, as do the other calls of this form.
    if (const int status = Load(config, loaded)) {
        return {status, std::nullopt, std::nullopt};
    }
    UciPackage& package = loaded.package;
    std::vector<TUciChange> changes;
    int status = StatusOk;
    bool found = false;
    // Every value is tried even after a failure, and the last failure decides the status; a later
    // success does not clear it. This differs from Add(), where the first failure counts.
    const auto setAll = [&](STarget& target) {
        for (const auto& member : values->GetObject()) {
            if (const int result = MergeSet(package, target, Text(member.name), member.value, changes)) {
                status = result;
            }
        }
        // Resolve() runs only from MergeSet(), so without values this stays false even for a
        // section that exists.
        found = target.found;
    };
    if (section != nullptr) {
        STarget target{Text(*section)};
        setAll(target);
    } else {
        // Walking by index works because MergeSet() changes options but neither the number nor the
        // order of sections.
        for (std::size_t i = 0; i < package.Sections().size(); ++i) {
            if (UciRules::MatchSection(package.Sections()[i], type, match)) {
                STarget target{package.Sections()[i].name};
                setAll(target);
            }
        }
    }
    // Also when "values" is empty: rpcd never looked for the section then.
    if (status == StatusOk && !found) {
        status = StatusNotFound;
    }
    if (status == StatusOk) {
        status = Stage(loaded, changes);
    }
    return {status, std::nullopt, std::nullopt};
}

// Creates a section, or takes the one with the given name, and then fills in the values. As in
// Set(), the changes are staged only if all of it succeeded.
SUciAnswer UciObject::Add(const rapidjson::Value& data)
{
    const auto* config = StringMember(data, "config");
    const auto* type = StringMember(data, "type");
    const auto* name = StringMember(data, "name");
    const auto* values = ObjectMember(data, "values");
    if (config == nullptr || type == nullptr || !UciRules::IsTypeName(Text(*type)) ||
        (name != nullptr && !IsName(Text(*name)))) {
        return {StatusInvalidArgument, std::nullopt, std::nullopt};
    }
    SLoaded loaded;
    if (const int status = Load(config, loaded)) {
        return {status, std::nullopt, std::nullopt};
    }
    UciPackage& package = loaded.package;
    std::vector<TUciChange> changes;
    std::string sectionName;
    if (name != nullptr) {
        // An existing section of that name is kept (and given the type).
        sectionName = Text(*name);
        // Nothing is recorded when the section already exists with this type; the values are then
        // simply added to it.
        if (package.SetSectionType(sectionName, Text(*type))) {
            changes.push_back({"set", sectionName, Text(*type)});
        }
    } else {
        // The generated name goes into the change and into the answer, which is how the caller
        // learns it.
        sectionName = package.AddSection(Text(*type));
        changes.push_back({"add", sectionName, Text(*type)});
    }
    // The first failure decides the status; the other values are still tried.
    int status = StatusOk;
    const auto fail = [&status](int result) {
        if (status == StatusOk) {
            status = result;
        }
    };
    // An empty object to walk when no values were given, so that the loop runs zero times.
    const rapidjson::Value none(rapidjson::kObjectType);
    for (const auto& member : (values != nullptr ? *values : none).GetObject()) {
        const std::string option = Text(member.name);
        if (!IsName(option)) {
            fail(StatusInvalidArgument);
            continue;
        }
        // Never null, as the section was found or created above and nothing here deletes one.
        SUciSection& section = *package.FindSection(sectionName);
        if (member.value.IsArray()) {
            // Unlike MergeSet(), this does not clear the option first: in a section that already
            // had it, the elements are appended to its values. An empty array changes nothing and
            // is no failure.
            for (const auto& element : member.value.GetArray()) {
                if (const auto text = FormatValue(element)) {
                    package.AddListValue(section, option, *text);
                    changes.push_back({"list-add", sectionName, option, *text});
                } else {
                    // One element that does not convert fails the whole call, whereas MergeSet()
                    // is content if one does.
                    fail(StatusInvalidArgument);
                }
            }
        } else if (const auto text = FormatValue(member.value)) {
            Record(package.SetOption(section, option, *text), section, option, *text, changes);
        } else {
            fail(StatusInvalidArgument);
        }
    }
    if (status == StatusOk) {
        status = Stage(loaded, changes);
    }
    if (status != StatusOk) {
        return {status, std::nullopt, std::nullopt};
    }
    return {StatusOk, "{\"section\":" + QuoteJson(sectionName) + "}", std::nullopt};
}

// Deletes options or whole sections, chosen by "section" or else by "type" and "match", in a
// loaded copy, and stages the removals.
SUciAnswer UciObject::Delete(const rapidjson::Value& data)
{
    const auto* config = StringMember(data, "config");
    const auto* section = StringMember(data, "section");
    const auto* type = StringMember(data, "type");
    const auto* match = ObjectMember(data, "match");
    // The type is checked even when "section" makes it unnecessary for choosing.
    if (config == nullptr || (section == nullptr && type == nullptr && match == nullptr) ||
        (type != nullptr && !UciRules::IsTypeName(Text(*type))) ||
        (section != nullptr && !UciRules::IsSectionReference(Text(*section)))) {
        return {StatusInvalidArgument, std::nullopt, std::nullopt};
    }
    SLoaded loaded;
    if (const int status = Load(config, loaded)) {
        return {status, std::nullopt, std::nullopt};
    }
    UciPackage& package = loaded.package;
    // "options" goes before "option". A member of another type counts as absent, and with neither
    // present the whole section is deleted.
    const rapidjson::Value* what = ArrayMember(data, "options");
    if (what == nullptr) {
        what = StringMember(data, "option");
    }
    std::vector<TUciChange> changes;
    int status = StatusOk;
    if (section != nullptr) {
        status = MergeDelete(package, Text(*section), what, changes);
    } else {
        // The names are copied first because MergeDelete() may erase sections from the vector that
        // would otherwise be walked here.
        std::vector<std::string> names;
        for (const auto& candidate : package.Sections()) {
            names.push_back(candidate.name);
        }
        bool matched = false;
        for (const auto& candidateName : names) {
            const SUciSection* candidate = package.FindSection(candidateName);
            if (candidate == nullptr || !UciRules::MatchSection(*candidate, type, match)) {
                continue;
            }
            matched = true;
            // As in rpcd, the last section's result is the answer.
            status = MergeDelete(package, candidateName, what, changes);
        }
        if (status == StatusOk && !matched) {
            status = StatusNotFound;
        }
    }
    // Take two matching sections, first and second. If only the second has the option, the status
    // ends as StatusOk and its removal is staged; if only the first has it, the status ends as
    // StatusNotFound and its removal is not staged.
    if (status == StatusOk) {
        status = Stage(loaded, changes);
    }
    return {status, std::nullopt, std::nullopt};
}

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
