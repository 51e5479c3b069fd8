#pragma once

// rpcd's checks and conversions, shared by the reading and the editing methods.

#include <rapidjson/document.h>

#include <optional>
#include <string>

#include "tarnweld/sim/ubus/UciPackage.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {
namespace UciRules {

// An option or section name: [A-Za-z0-9_]+.
bool IsName(const std::string& text);
// A section type as rpcd accepts it from a caller: [A-Za-z0-9_-]+ (files may
// hold more).
bool IsTypeName(const std::string& text);
// A configuration name that may have a file here: [A-Za-z0-9_-]+.
bool IsConfigName(const std::string& text);
// What rpcd lets through as a configuration name at all: printable, no space.
bool IsConfigText(const std::string& text);
// A section name, or "@TYPE[N]" with a number in the brackets.
bool IsSectionReference(const std::string& text);

// A value as rpcd turns it into option text: strings as they are, booleans
// "1"/"0", integers as blobmsg carries them (32 bits when they fit, unsigned).
// Nothing for other types, which rpcd refuses.
std::optional<std::string> FormatValue(const rapidjson::Value& value);

// rpcd's section filter: the type if given; then each "match" member that
// converts to text and that the section has must be one of the option's list
// elements or one of its space-separated words, and at least one must be
// there, unless no member converts at all.
bool MatchSection(const SUciSection& section, const rapidjson::Value* type, const rapidjson::Value* match);

}  // namespace UciRules
}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
