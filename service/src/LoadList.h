#pragma once

#include <string>

#include "tarnweld/core/Config.h"
#include "tarnweld/core/Loader.h"

// The "plugins" and "modules" sections of the hub's configuration:
//   {"path": "<directory>", "list": [{"<item key>": "<file>", "config": "<file>"}, ...]}
namespace Tarnweld::Core::LoadList {

using TLoadList = DynamicObject::Loader::TItemList;

// Returns false, leaving the list alone, when the configuration has no such
// section. Otherwise the list is replaced by the usable elements in order:
// objects whose item key holds text, as ("<path>/<file>", "<config>" or "").
// Anything else (a "list" that is no array, an element of another shape, a
// section that is no object) adds nothing and says nothing.
bool Read(const Config& config, const std::string& section, const std::string& itemKey, TLoadList& list);

}  // namespace Tarnweld::Core::LoadList
