#include "tarnweld/sim/ubus/UciText.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

namespace {

// uci_escape(): the text goes between single quotes, so a quote closes
// them, adds an escaped one and opens them again.
std::string Escape(const std::string& text)
{
    std::string escaped;
    for (const char c : text) {
        if (c == '\'') {
            escaped += "'\\''";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace

std::string ExportUci(const UciPackage& package)
{
    std::string text;
    for (const auto& section : package.Sections()) {
        text += "\nconfig " + Escape(section.type);
        if (!section.anonymous) {
            text += " '" + Escape(section.name) + "'";
        }
        text += "\n";
        for (const auto& option : section.options) {
            const char* keyword = option.isList ? "\tlist " : "\toption ";
            for (const auto& value : option.values) {
                text += keyword + Escape(option.name) + " '" + Escape(value) + "'\n";
            }
        }
    }
    text += "\n";
    return text;
}

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
