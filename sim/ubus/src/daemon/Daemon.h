#pragma once

#include "Options.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

// Serves the bus on a Unix socket until SIGTERM or SIGINT; the exit code.
int RunDaemon(const SDaemonOptions& options);

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
