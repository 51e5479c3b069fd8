#include "tarnweld/di-ubus/IBus.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Ubus {

const char* BusStatusText(int status)
{
    // The words of libubus's ubus_strerror, so that command results read the
    // same whichever bus the module runs on.
    static const char* const kTexts[] = {
        "Success",
        "Invalid command",
        "Invalid argument",
        "Method not found",
        "Not found",
        "No response",
        "Permission denied",
        "Request timed out",
        "Operation not supported",
        "Unknown error",
        "Connection failed",
        "Out of memory",
        "Parsing message data failed",
        "System error",
    };
    if (status < 0 || status >= static_cast<int>(sizeof kTexts / sizeof kTexts[0])) {
        return "Unknown error";
    }
    return kTexts[status];
}

}  // namespace Ubus
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
