/*
 * Answers the uci methods from a directory of configuration files and a store of staged changes.
 * Call() picks the handler, and handlers reach a configuration through Load(), which reads and
 * parses the file anew and replays the staged changes on it, so reads see edits that are not yet
 * committed. Edits only append to the staged changes. Commit() writes the merged package over the
 * file and then drops them, while Revert() drops them without writing.
 */
#include "tarnweld/sim/ubus/UciObject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "UciRules.h"
#include "tarnweld/sim/ubus/Json.h"
#include "tarnweld/sim/ubus/Status.h"
#include "tarnweld/sim/ubus/UciText.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

namespace {

using TAllocator = rapidjson::Document::AllocatorType;

// The text is copied into the allocator, so the value does not depend on the string passed in.
rapidjson::Value String(const std::string& text, TAllocator& allocator)
{
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// A list is dumped as an array even with one value, so its kind stays visible. A plain option must
// hold at least one value for front().
rapidjson::Value DumpOption(const SUciOption& option, TAllocator& allocator)
{
    if (!option.isList) {
        return String(option.values.front(), allocator);
    }
    rapidjson::Value list(rapidjson::kArrayType);
    for (const auto& value : option.values) {
        list.PushBack(String(value, allocator), allocator);
    }
    return list;
}

// index < 0: a single section, which rpcd lists without ".index".
rapidjson::Value DumpSection(const SUciSection& section, int index, TAllocator& allocator)
{
    rapidjson::Value dump(rapidjson::kObjectType);
    // RapidJSON keeps only a pointer to these literal names, which is enough as they live as long
    // as the program. The texts of the section are copied.
    dump.AddMember(".anonymous", section.anonymous, allocator);
    dump.AddMember(".type", String(section.type, allocator), allocator);
    dump.AddMember(".name", String(section.name, allocator), allocator);
    if (index >= 0) {
        dump.AddMember(".index", index, allocator);
    }
    for (const auto& option : section.options) {
        dump.AddMember(String(option.name, allocator), DumpOption(option, allocator), allocator);
    }
    return dump;
}

// Each change becomes an array of its fields, in the order staged, such as
// ["set","lan","proto","dhcp"]. The length varies, as a removal has fewer fields.
rapidjson::Value DumpChanges(const std::vector<TUciChange>& changes, TAllocator& allocator)
{
    rapidjson::Value list(rapidjson::kArrayType);
    for (const auto& change : changes) {
        rapidjson::Value entry(rapidjson::kArrayType);
        for (const auto& field : change) {
            entry.PushBack(String(field, allocator), allocator);
        }
        list.PushBack(entry, allocator);
    }
    return list;
}

// A missing file, a directory and a file that cannot be opened all give no value, and Load()
// answers each with StatusNotFound. An empty file gives an empty string.
std::optional<std::string> ReadFile(const std::filesystem::path& path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// Written beside the file and renamed over it, so that a reader sees the old
// or the new configuration, never half of one. The name starts with a dot,
// like uci's, so that nobody takes it for a configuration meanwhile.
bool WriteAtomically(const std::filesystem::path& path, const std::string& text, std::string& error)
{
    // The same directory also means the same filesystem, without which rename() fails. For
    // "network" the pattern is ".network.uci-XXXXXX", and mkstemp() replaces the X characters in
    // place.
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".uci-XXXXXX")).string();
    const int fd = ::mkstemp(&temporary[0]);
    if (fd < 0) {
        error = "cannot create a file beside " + path.string();
        return false;
    }
    std::size_t written = 0;
    // write() may take less than it was given, so the rest is sent in further rounds. An error
    // ends the loop early and shows below as a size that does not match.
    while (written < text.size()) {
        const ssize_t sent = ::write(fd, text.data() + written, text.size() - written);
        if (sent <= 0) {
            break;
        }
        written += static_cast<std::size_t>(sent);
    }
    struct stat previous {};
    // mkstemp() creates the file readable by its owner alone, so the mode of the old file is
    // carried over, or 0644 used if there is none.
    const mode_t mode = ::stat(path.c_str(), &previous) == 0 ? (previous.st_mode & 07777) : 0644;
    // fsync() comes before the rename so that the name does not point to data that has not reached
    // the disk.
    const bool ok = written == text.size() && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    // On failure the temporary file is removed and the old configuration stays in place.
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        error = "cannot write " + path.string();
        return false;
    }
    return true;
}

}  // namespace

// staging_ gets its copy of the log before the log is moved into log_. Members are initialised in
// the order the class declares them, so staging_ has to be declared first.
UciObject::UciObject(std::optional<std::filesystem::path> configDirectory,
                     std::optional<std::filesystem::path> stagingDirectory, TLog log)
    : configDirectory_(std::move(configDirectory)), staging_(std::move(stagingDirectory), log), log_(std::move(log))
{
}

// The names here have to match the branches of Call(): a method added to one needs adding to the
// other.
bool UciObject::HasMethod(const std::string& method)
{
    static const char* const methods[] = {"get", "set", "add", "delete", "commit", "revert", "changes"};
    return std::any_of(std::begin(methods), std::end(methods), [&](const char* known) { return method == known; });
}

SUciAnswer UciObject::Call(const std::string& method, const rapidjson::Value& data)
{
    if (method == "get") {
        return Get(data);
    }
    if (method == "set") {
        return Set(data);
    }
    if (method == "add") {
        return Add(data);
    }
    if (method == "delete") {
        return Delete(data);
    }
    if (method == "commit") {
        return Commit(data);
    }
    if (method == "revert") {
        return Revert(data);
    }
    if (method == "changes") {
        return Changes(data);
    }
    return {StatusMethodNotFound, std::nullopt, std::nullopt};
}

// Accepts null, so callers can pass the result of StringMember() unchecked. The fields of loaded
// may be partly filled when the status is not StatusOk, so they are to be used only after success.
int UciObject::Load(const rapidjson::Value* config, SLoaded& loaded) const
{
    if (config == nullptr) {
        return StatusInvalidArgument;
    }
    loaded.config = Text(*config);
    if (!UciRules::IsConfigText(loaded.config)) {
        return StatusInvalidArgument;
    }
    // Other printable names would be paths or dotted names; no file here
    // has such a name.
    if (!UciRules::IsConfigName(loaded.config) || !configDirectory_) {
        return StatusNotFound;
    }
    const auto path = *configDirectory_ / loaded.config;
    const auto text = ReadFile(path);
    if (!text) {
        return StatusNotFound;
    }
    SUciParseError error;
    // A file that does not parse is logged with its path and line, and the caller sees only
    // StatusUnknownError.
    auto package = ParseUci(*text, error);
    if (!package) {
        log_("uci: " + path.string() + ":" + std::to_string(error.line) + ": parse error: " + error.reason);
        return StatusUnknownError;
    }
    loaded.package = std::move(*package);
    loaded.staged = staging_.Load(loaded.config);
    // Replayed in the order staged, because later changes build on earlier ones: a new section has
    // to exist before its options can be set.
    for (const auto& change : loaded.staged) {
        ApplyChange(loaded.package, change);
    }
    return StatusOk;
}

// Gives one option, one section, or every section that fits "type" and "match", depending on which
// members are present.
SUciAnswer UciObject::Get(const rapidjson::Value& data) const
{
    SLoaded loaded;
    if (const int status = Load(StringMember(data, "config"), loaded)) {
        return {status, std::nullopt, std::nullopt};
    }
    rapidjson::Document answer(rapidjson::kObjectType);
    auto& allocator = answer.GetAllocator();
    const UciPackage& package = loaded.package;
    if (const auto* section = StringMember(data, "section")) {
        // rpcd answers a section or option it cannot find with success and
        // no data at all.
        std::size_t index = 0;
        if (package.Lookup(Text(*section), index) != UciPackage::ELookup::Found) {
            return {};
        }
        const SUciSection& found = package.Sections()[index];
        if (const auto* option = StringMember(data, "option")) {
            const SUciOption* value = found.FindOption(Text(*option));
            if (value == nullptr) {
                return {};
            }
            answer.AddMember("value", DumpOption(*value, allocator), allocator);
        } else {
            answer.AddMember("values", DumpSection(found, -1, allocator), allocator);
        }
        return {StatusOk, ToJson(answer), std::nullopt};
    }
    const auto* type = StringMember(data, "type");
    const auto* match = ObjectMember(data, "match");
    rapidjson::Value values(rapidjson::kObjectType);
    // The index is the position among all sections, not among those listed: if the first and third
    // match, they get 0 and 2.
    for (std::size_t i = 0; i < package.Sections().size(); ++i) {
        const SUciSection& section = package.Sections()[i];
        if (UciRules::MatchSection(section, type, match)) {
            values.AddMember(String(section.name, allocator), DumpSection(section, static_cast<int>(i), allocator),
                             allocator);
        }
    }
    answer.AddMember("values", values, allocator);
    return {StatusOk, ToJson(answer), std::nullopt};
}

// The answer carries the configuration's name in its last field, also when nothing was staged.
SUciAnswer UciObject::Commit(const rapidjson::Value& data)
{
    SLoaded loaded;
    if (const int status = Load(StringMember(data, "config"), loaded)) {
        return {status, std::nullopt, std::nullopt};
    }
    // Like uci, a commit without staged changes leaves the file alone.
    if (!loaded.staged.empty()) {
        std::string error;
        // configDirectory_ is set here, as Load() fails without it.
        if (!WriteAtomically(*configDirectory_ / loaded.config, ExportUci(loaded.package), error)) {
            log_("uci: commit of " + loaded.config + ": " + error);
            return {StatusUnknownError, std::nullopt, std::nullopt};
        }
    }
    // Dropped only after the file is written, so a failed write keeps the staged changes for
    // another attempt.
    staging_.Drop(loaded.config);
    return {StatusOk, std::nullopt, loaded.config};
}

// Loads the configuration just for its checks: one that is missing or does not parse gives an
// error and keeps its staged changes.
SUciAnswer UciObject::Revert(const rapidjson::Value& data)
{
    SLoaded loaded;
    if (const int status = Load(StringMember(data, "config"), loaded)) {
        return {status, std::nullopt, std::nullopt};
    }
    staging_.Drop(loaded.config);
    return {};
}

// With "config" the answer is that configuration's list of changes; without it, an object with one
// list for each configuration that has any.
SUciAnswer UciObject::Changes(const rapidjson::Value& data) const
{
    rapidjson::Document answer(rapidjson::kObjectType);
    auto& allocator = answer.GetAllocator();
    if (const auto* config = StringMember(data, "config")) {
        SLoaded loaded;
        if (const int status = Load(config, loaded)) {
            return {status, std::nullopt, std::nullopt};
        }
        answer.AddMember("changes", DumpChanges(loaded.staged, allocator), allocator);
        return {StatusOk, ToJson(answer), std::nullopt};
    }
    std::vector<std::string> configs;
    std::error_code error;
    if (configDirectory_) {
        // The walk uses the forms that report through error, so a missing directory gives an empty
        // answer and no exception.
        for (std::filesystem::directory_iterator entry(*configDirectory_, error), end; !error && entry != end;
             entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            if (UciRules::IsConfigName(name)) {
                configs.push_back(name);
            }
        }
    }
    // A directory is read in no particular order; sorting makes the answer repeatable.
    std::sort(configs.begin(), configs.end());
    rapidjson::Value all(rapidjson::kObjectType);
    for (const auto& name : configs) {
        SLoaded loaded;
        // StringRef() does not copy, which works because name outlives this value.
        const rapidjson::Value config(rapidjson::StringRef(name.c_str()));
        // A configuration that cannot be loaded is left out and does not fail the whole answer.
        if (Load(&config, loaded) == StatusOk && !loaded.staged.empty()) {
            all.AddMember(String(name, allocator), DumpChanges(loaded.staged, allocator), allocator);
        }
    }
    answer.AddMember("changes", all, allocator);
    return {StatusOk, ToJson(answer), std::nullopt};
}

// Also called with no changes, for example after a set to equal values.
int UciObject::Stage(const SLoaded& loaded, const std::vector<TUciChange>& changes)
{
    return staging_.Append(loaded.config, changes) ? StatusOk : StatusUnknownError;
}

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
