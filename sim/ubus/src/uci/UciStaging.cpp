/*
 * Stores staged changes per configuration as lines of JSON string arrays, and replays single
 * changes on a package. The lines live in one file per configuration when a directory was given,
 * otherwise in a map in memory, with the same text format in both. Load turns the lines back into
 * changes in the order they were appended, until Drop forgets them. Replaying relies on the shape
 * that IsWellFormedChange checks, which Load ensures by decoding each line through it.
 */
#include "tarnweld/sim/ubus/UciStaging.h"

#include <fstream>
#include <sstream>

#include "tarnweld/sim/ubus/Json.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

namespace {

// Load splits at raw newlines, so a newline inside a value has to leave QuoteJson escaped.
std::string Encode(const TUciChange& change)
{
    std::string line = "[";
    for (std::size_t i = 0; i < change.size(); ++i) {
        line += (i == 0 ? "" : ",") + QuoteJson(change[i]);
    }
    return line + "]\n";
}

std::optional<TUciChange> Decode(const std::string& line, std::string& error)
{
    rapidjson::Document document;
    if (!ParseJson(line, document, error)) {
        return std::nullopt;
    }
    TUciChange change;
    if (document.IsArray()) {
        for (const auto& element : document.GetArray()) {
            if (!element.IsString()) {
                break;
            }
            change.push_back(Text(element));
        }
        // A non-string element ended the loop early and left change shorter than the array, so the
        // size test refuses it: ["set","lan",5] gives 2 against 3.
        if (change.size() == document.Size() && IsWellFormedChange(change)) {
            return change;
        }
    }
    error = "not a change";
    return std::nullopt;
}

}  // namespace

// These lengths are what lets ApplyChange index into the change directly, so a new command or
// length has to be admitted here and handled there together.
bool IsWellFormedChange(const TUciChange& change)
{
    if (change.size() < 2 || change[1].empty()) {
        return false;
    }
    const std::string& command = change[0];
    if (command == "set") {
        // Four elements set an option and three set a section's type. An empty option value is let
        // through, an empty type is not.
        return change.size() == 4 || (change.size() == 3 && !change[2].empty());
    }
    if (command == "add") {
        return change.size() == 3 && !change[2].empty();
    }
    if (command == "remove") {
        return change.size() == 2 || change.size() == 3;
    }
    return command == "list-add" && change.size() == 4;
}

// The change must be well formed. False means that the section was not found or that the package's
// own delete returned false.
bool ApplyChange(UciPackage& package, const TUciChange& change)
{
    const std::string& command = change[0];
    const std::string& sectionName = change[1];
    // Runs before the section lookup below, because these two forms may name a section that does
    // not exist yet, while option changes need an existing one.
    if (command == "add" || (command == "set" && change.size() == 3)) {
        package.SetSectionType(sectionName, change[2]);
        if (command == "add") {
            package.FindSection(sectionName)->anonymous = true;
        }
        return true;
    }
    if (command == "remove" && change.size() == 2) {
        return package.DeleteSection(sectionName);
    }
    SUciSection* section = package.FindSection(sectionName);
    if (section == nullptr) {
        return false;
    }
    if (command == "remove") {
        return package.DeleteOption(*section, change[2]);
    }
    if (command == "list-add") {
        package.AddListValue(*section, change[2], change[3]);
        return true;
    }
    package.SetOption(*section, change[2], change[3]);
    return true;
}

UciStaging::UciStaging(std::optional<std::filesystem::path> directory, TLog log)
    : directory_(std::move(directory)), log_(std::move(log))
{
}

std::vector<TUciChange> UciStaging::Load(const std::string& config) const
{
    std::string contents;
    if (directory_) {
        std::ifstream file(*directory_ / config, std::ios::binary);
        if (!file) {
            return {};
        }
        std::ostringstream read;
        read << file.rdbuf();
        contents = read.str();
    } else {
        const auto found = memory_.find(config);
        if (found == memory_.end()) {
            return {};
        }
        contents = found->second;
    }
    std::vector<TUciChange> changes;
    std::istringstream lines(contents);
    std::string line;
    // Blank and skipped lines are counted too, so the logged number is the line's place in the
    // stored text. A line that does not decode costs only itself; the others are still returned.
    for (int number = 1; std::getline(lines, line); ++number) {
        if (line.empty()) {
            continue;
        }
        std::string error;
        if (auto change = Decode(line, error)) {
            changes.push_back(std::move(*change));
        } else {
            log_("uci: staged changes of " + config + ", line " + std::to_string(number) + " skipped: " + error);
        }
    }
    return changes;
}

bool UciStaging::Append(const std::string& config, const std::vector<TUciChange>& changes)
{
    std::string text;
    for (const auto& change : changes) {
        text += Encode(change);
    }
    // Without changes, neither a file nor an empty map entry is created.
    if (text.empty()) {
        return true;
    }
    if (!directory_) {
        memory_[config] += text;
        return true;
    }
    std::error_code error;
    // The result is not looked at here: without the directory the open fails, and the check after
    // the write reports it.
    std::filesystem::create_directories(*directory_, error);
    std::ofstream file(*directory_ / config, std::ios::binary | std::ios::app);
    file << text;
    // Pushes buffered text out now, so that a failed write shows in the stream state before it is
    // tested.
    file.flush();
    if (!file) {
        log_("uci: cannot write staged changes to " + (*directory_ / config).string());
        return false;
    }
    return true;
}

void UciStaging::Drop(const std::string& config)
{
    if (!directory_) {
        memory_.erase(config);
        return;
    }
    std::error_code ignored;
    std::filesystem::remove(*directory_ / config, ignored);
}

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
