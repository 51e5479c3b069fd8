/*
 * Turns a status number into its message by using it as an index into a table, so the order of the
 * texts is the numbering: 4 gives "Not found". Negative and too large numbers give "Unknown
 * error".
 */
#include "tarnweld/sim/ubus/Status.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

std::string StatusText(int status)
{
    static const char* const texts[] = {
        "Success",           "Invalid command",   "Invalid argument",  "Method not found",        "Not found",
        "No response",       "Permission denied", "Request timed out", "Operation not supported", "Unknown error",
        "Connection failed",
    };
    if (status < 0 || status >= static_cast<int>(sizeof texts / sizeof texts[0])) {
        return "Unknown error";
    }
    return texts[status];
}

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
