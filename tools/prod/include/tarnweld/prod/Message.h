#pragma once

namespace Tarnweld {
namespace Prod {

// Diagnostics go to standard error; standard output is flushed first so that
// the two streams interleave sensibly on a terminal.
void prod_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Prod
}  // namespace Tarnweld
