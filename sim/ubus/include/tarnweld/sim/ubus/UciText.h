#pragma once

#include <optional>
#include <string>

#include "tarnweld/sim/ubus/UciPackage.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

struct SUciParseError {
    int line = 0;
    std::string reason;
};

// Reads a configuration file the way libuci does in strict mode: "package",
// "config", "option" and "list" (or p, c, o, l), quoting and concatenation,
// '#' comments, ';' between commands, backslash line continuation and quoted
// values over several lines. Returns nothing, and fills error, when libuci
// would refuse the file.
std::optional<UciPackage> ParseUci(const std::string& text, SUciParseError& error);

// The layout uci writes on commit: a blank line and "config TYPE ['NAME']"
// per section, one tab-indented line per option or list element, values in
// single quotes, and a final empty line.
std::string ExportUci(const UciPackage& package);

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
