#pragma once

#include <string>
#include <vector>

#include "tarnweld/serializer/Json.h"

namespace Tarnweld {
namespace Modules {

// Replaces the document by an object whose one member, key, is an array of
// the names as strings.
void WriteNameList(Serializer::Json& json, const char* key, const std::vector<std::string>& names);

}  // namespace Modules
}  // namespace Tarnweld
