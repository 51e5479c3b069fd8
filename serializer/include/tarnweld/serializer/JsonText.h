#pragma once

#include <cstddef>
#include <string>

#include <rapidjson/document.h>

namespace Tarnweld::Serializer {

// RapidJSON's default parser recurses once per nesting level, so a text of a
// few hundred kilobytes of '[' would overflow the stack (musl gives threads
// only 128 KiB). No JSON form of this system nests more than a handful of
// levels; 128 leaves ample room.
constexpr std::size_t kMaxJsonNestingDepth = 128;

// Offset of the first '[' or '{' that opens a level deeper than
// kMaxJsonNestingDepth, or the text's length when there is none. Brackets
// inside strings do not count.
std::size_t FindNestingLimitOffset(const char* text, std::size_t length);

// Parses text into document with RapidJSON's default flags. Text nested too
// deeply is read only up to the bracket that crosses the limit, so the parse
// fails there as for a truncated text. As with any RapidJSON parse, on
// failure the document keeps its previous root and records the error.
void ParseJsonText(rapidjson::Document& document, const std::string& text);

}  // namespace Tarnweld::Serializer
