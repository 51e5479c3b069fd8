#pragma once

#include <stdexcept>
#include <string>

namespace Tarnweld {

// The system's own exception. The source names the raising component
// ("ProtocolV1", "Config", ...); what() reads "[ EXCEPTION ] <source>: <message>".
class Exception : public std::runtime_error {
public:
    Exception(const std::string& source, const std::string& message);

    static std::string BuildExceptionMessage(const std::string& source, const std::string& message);
};

}  // namespace Tarnweld
