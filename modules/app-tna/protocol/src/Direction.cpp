/*
 * Turns the service's direction text into a value: exactly "IN" or "OUT" is kept, and other text,
 * even "in", becomes "NONE".
 */
#include "tarnweld/tna/Direction.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

Direction::Direction(const std::string& text)
{
    if (text == "IN") {
        text_ = text;
        value_ = kIn;
    } else if (text == "OUT") {
        text_ = text;
        value_ = kOut;
    } else {
        text_ = "NONE";
        value_ = kNone;
    }
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
