#pragma once

#include <string>

#include "tarnweld/transport/rest/Request.h"
#include "tarnweld/transport/rest/Response.h"

namespace Tarnweld {
namespace Transport {
namespace HTTP {

// Read access to a request's fields, for the classes that send or serve
// requests (derive from it, or from REST::IClient).
class RequestAccessor {
protected:
    static const std::string& GetUrl(const Request& request) { return request.GetUrl(); }
    static const std::string& GetMethod(const Request& request) { return request.method_; }
    static const std::string& GetBody(const Request& request) { return request.GetBody(); }
    static const THeaders& GetHeaders(const Request& request) { return request.GetHeaders(); }
    static long GetTimeout(const Request& request) { return request.timeout_; }
    // The value, or the empty text when the header is absent.
    static std::string GetHeader(const Request& request, const std::string& name) { return request.GetHeader(name); }
};

// Write access to a response's fields, for the classes that receive or serve
// responses.
class ResponseAccessor {
protected:
    static void SetUrl(Response& response, const std::string& url) { response.StoreUrl(url); }
    static void SetBody(Response& response, const std::string& body) { response.StoreBody(body); }
    static void SetStatusCode(Response& response, long code) { response.statusCode_ = code; }
    static void SetHeader(Response& response, const std::string& name, const std::string& value)
    {
        response.StoreHeader(name, value);
    }
    // Replaces the headers with those of raw header text as a client receives
    // it: lines split at CR LF, each line split at every ": "; only lines with
    // exactly two parts count (the status line and empty lines do not), and
    // a later line replaces an earlier value of the same name.
    static void SetHeaders(Response& response, const std::string& raw);
};

}  // namespace HTTP
}  // namespace Transport
}  // namespace Tarnweld
