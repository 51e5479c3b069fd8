#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarnweld/core/Device.h"
#include "tarnweld/serializer/SenML.h"

namespace Tarnweld {

// Appends the SenML form of the device: a base record with "bn" (the base
// name, "%DEVICE_ID%" replaced by the device id for good) and "bt" (the time
// of update), then one record per valid state, the first of them sharing
// the base record. Attributes, commands and data are left out.
//
// Throws Exception("SenML", ...) without a base name and for a NaN or
// infinite double state; records stopped before the bad state stay in the
// document.
Serializer::SenML& operator<<(Serializer::SenML& senml, const Device& device);

// RFC 4648 base64url: URL-safe alphabet, no padding, no line breaks.
std::string EncodeBase64Url(const std::vector<std::uint8_t>& bytes);

}  // namespace Tarnweld
