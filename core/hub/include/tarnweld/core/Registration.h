#pragma once

#include <string>

// The words of the hub's registration channels, for the hub and for the
// modules that register with it.
//
// Every registration and unregistration request is one frame holding an id;
// the hub answers kAccepted when it did what was asked and kRefused
// otherwise (the id is taken, unknown, unusable, its channels could not be
// opened, or the hub is stopping).
//
// A device registration (on "core/interfaces/<interface id>/register") may
// carry kOwnedQuery as a second frame after the device id. The hub then
// answers kOwned, not kRefused, when the device is already registered by
// that very interface: its channels are open and the interface may use them
// again (the answer to an earlier attempt was lost, or the interface forgot
// the device locally). Every other refusal stays kRefused. A request without
// the second frame is answered exactly as before, so peers that know only
// kAccepted and kRefused never see kOwned.
namespace Tarnweld::Core::Registration {

inline const std::string kAccepted = "OK";
inline const std::string kRefused = "NOK";
inline const std::string kOwnedQuery = "OWNED?";
inline const std::string kOwned = "OWNED";

}  // namespace Tarnweld::Core::Registration
