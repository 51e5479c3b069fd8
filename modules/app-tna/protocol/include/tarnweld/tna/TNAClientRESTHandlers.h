#pragma once

#include <string>
#include <vector>

#include "tarnweld/transport/rest/Response.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// What the REST exchange reports to the TNA client.
class TNAClientRESTHandlers {
public:
    virtual ~TNAClientRESTHandlers() = default;
    virtual void OnUpdateAllowedTags(const std::vector<std::string>& tags) = 0;
    virtual void OnActivitySent(const std::string& direction) = 0;
    virtual void OnError(const std::string& url, const Transport::HTTP::Response::TStatus& status,
                         const std::string& body) = 0;
    virtual void OnFatal(const std::string& message) = 0;
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
