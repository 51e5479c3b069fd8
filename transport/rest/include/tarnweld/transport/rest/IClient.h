#pragma once

#include "tarnweld/transport/rest/Accessors.h"

namespace Tarnweld {
namespace Transport {
namespace REST {

// Something that answers a request with a response: a client that sends it
// to a server, or a server that serves it.
class IClient : private HTTP::RequestAccessor, private HTTP::ResponseAccessor {
public:
    virtual ~IClient() = default;
    virtual HTTP::Response Send(HTTP::Request& request) = 0;

protected:
    // The accessors are private bases so that an IClient is not usable as
    // one; the classes that implement Send get their operations.
    using HTTP::RequestAccessor::GetBody;
    using HTTP::RequestAccessor::GetHeader;
    using HTTP::RequestAccessor::GetHeaders;
    using HTTP::RequestAccessor::GetMethod;
    using HTTP::RequestAccessor::GetTimeout;
    using HTTP::RequestAccessor::GetUrl;
    using HTTP::ResponseAccessor::SetBody;
    using HTTP::ResponseAccessor::SetHeader;
    using HTTP::ResponseAccessor::SetHeaders;
    using HTTP::ResponseAccessor::SetStatusCode;
    using HTTP::ResponseAccessor::SetUrl;
};

}  // namespace REST
}  // namespace Transport
}  // namespace Tarnweld
