#pragma once

#include <string>
#include <vector>

namespace Tarnweld {
namespace Applications {
namespace TNA {

// Splits a text at ";". A ";" that ends the text starts no further field, two
// in a row give an empty field and an empty text gives no field: "A;B;" and
// "A;B" both give A and B, "A;;B" gives A, "" and B.
std::vector<std::string> SplitFields(const std::string& text);

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
