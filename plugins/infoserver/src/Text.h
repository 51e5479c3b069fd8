#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tarnweld {
namespace Core {
namespace Plugins {

// Compares two secrets without leaving early at the first difference: the
// time taken depends on the lengths only, never on where the texts differ.
bool ConstantTimeEquals(const std::string& given, const std::string& expected);

// An unsigned decimal number at the start of the text: leading blanks are
// skipped and the number ends at the first non-digit. False when there is no
// digit. Numbers beyond kDecimalLimit give kDecimalLimit.
constexpr std::uint64_t kDecimalLimit = 1000000000000ULL;
bool ParseLeadingDecimal(const std::string& text, std::uint64_t& value);

// The parts between the "/" characters, empty ones included: "/devices/"
// gives "", "devices" and "".
std::vector<std::string> SplitUrl(const std::string& url);

// The text with &, <, >, " and ' replaced by their character references.
std::string EscapeHtml(const std::string& text);

}  // namespace Plugins
}  // namespace Core
}  // namespace Tarnweld
