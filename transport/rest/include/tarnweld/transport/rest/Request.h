#pragma once

#include <string>

#include "tarnweld/transport/rest/Message.h"

namespace Tarnweld {
namespace Transport {
namespace HTTP {

class RequestAccessor;

// An HTTP request. Its fields are read through RequestAccessor only, by the
// classes that send or serve requests.
class Request : private Message {
public:
    enum TRequestMethod { GET = 1, POST = 2, PUT = 3, DELETE = 4 };

    static constexpr long kDefaultTimeout = 20;  // seconds

    void SetUrl(const std::string& url) { StoreUrl(url); }
    void SetBody(const std::string& body) { StoreBody(body); }
    void SetTimeout(long seconds) { timeout_ = seconds; }
    // A value outside TRequestMethod stores the empty method text.
    void SetMethod(TRequestMethod method);
    // Adds or replaces one header.
    void SetHeader(const std::string& name, const std::string& value) { StoreHeader(name, value); }
    // Replaces all headers.
    void SetHeaders(const THeaders& headers) { StoreHeaders(headers); }

    // Fills method, URL, headers and body from raw request text (the request
    // line, header lines, a blank line, the body). Throws Exception with the
    // source "HTTP request" when the text is empty or does not parse; the
    // request is left unchanged then.
    void Parse(const std::string& raw);

private:
    friend class RequestAccessor;

    std::string method_;
    long timeout_ = kDefaultTimeout;
};

Request& operator<<(Request& request, const std::string& raw);

}  // namespace HTTP
}  // namespace Transport
}  // namespace Tarnweld
