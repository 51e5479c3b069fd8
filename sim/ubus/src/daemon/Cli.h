#pragma once

#include "Options.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

// One call, list or send on a running bus, the way scripts use the ubus
// command; the exit code is the ubus status.
int RunCli(const SCliOptions& options);

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
