#pragma once

#include <string>

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

// ubus's status codes; the module's client compares them by number.
enum EStatus : int {
    StatusOk = 0,
    StatusInvalidCommand = 1,
    StatusInvalidArgument = 2,
    StatusMethodNotFound = 3,
    StatusNotFound = 4,
    StatusNoData = 5,
    StatusPermissionDenied = 6,
    StatusTimeout = 7,
    StatusNotSupported = 8,
    StatusUnknownError = 9,
    StatusConnectionFailed = 10,
};

// The texts ubus_strerror() gives, for the command line's "Command failed".
std::string StatusText(int status);

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
