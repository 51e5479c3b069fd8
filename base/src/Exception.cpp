/*
 * Composes the message in a static function because the runtime_error base needs it before the
 * object itself exists.
 */
#include "tarnweld/base/Exception.h"

namespace Tarnweld {

Exception::Exception(const std::string& source, const std::string& message)
    : std::runtime_error(BuildExceptionMessage(source, message))
{
}

std::string Exception::BuildExceptionMessage(const std::string& source, const std::string& message)
{
    return "[ EXCEPTION ] " + source + ": " + message;
}

}  // namespace Tarnweld
