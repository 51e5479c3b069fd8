#pragma once

#include <functional>
#include <ostream>

namespace Tarnweld::Core {

// Runs the program's work and turns an exception that escapes it into one
// line on err. Returns the exit status: 0 when the work ended normally, 1 when
// an exception ended it, so that a supervisor sees a hub that could not start.
int RunGuarded(const std::function<void()>& work, std::ostream& err);

}  // namespace Tarnweld::Core
