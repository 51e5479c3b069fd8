/*
 * Flushes stdout before writing the formatted text to stderr, which keeps the two in order on a
 * shared terminal.
 */
#include "tarnweld/prod/Message.h"

#include <cstdarg>
#include <cstdio>

namespace Tarnweld {
namespace Prod {

void prod_message(const char* format, ...)
{
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

}  // namespace Prod
}  // namespace Tarnweld
