#pragma once

#include <cstdint>
#include <string>

#include <rapidjson/document.h>

#include "tarnweld/core/IService.h"

namespace Tarnweld {
namespace Core {
namespace Plugins {

// What the operator's page shows, never a tag identifier or a secret.
//
// True for a state or status entry that must not leave the router: the
// reader's identifiers ("uid", and "reads", its list of recent ones), the
// secure beacon's frames (the service's authorization is derived from them)
// and anything named like a key, secret, token or password.
bool IsConcealed(const std::string& name);
constexpr const char kConcealed[] = "(hidden)";

// In place: the "value" of each concealed state of a GetDeviceStates
// document, or each concealed string member of a flat status object,
// becomes kConcealed. Anything that is not an object is left alone.
void ConcealStates(rapidjson::Value& states);
void ConcealEntries(rapidjson::Value& entries);

// One document for the page:
//   {"time": <now>, "applications": [...], "interfaces": {<id>: [<device>]},
//    "plugins": [...], "modules": [{"id", "status": {...}}],
//    "devices": [<GetDeviceStates document>, ...]}
// with everything concealed as above. Devices that went away between the
// listing and their lookup are left out.
std::string StatusDocument(IService& service, std::uint32_t now);

}  // namespace Plugins
}  // namespace Core
}  // namespace Tarnweld
