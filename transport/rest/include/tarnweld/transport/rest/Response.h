#pragma once

#include <string>

#include "tarnweld/transport/rest/Message.h"

namespace Tarnweld {
namespace Transport {
namespace HTTP {

class ResponseAccessor;

// An HTTP response. Everybody may read it; only the classes that receive or
// serve responses fill it (ResponseAccessor).
class Response : public Message {
public:
    struct TStatus {
        long code;
        std::string text;  // reason text, e.g. "Not Found"
    };

    // The code with its reason text. A code outside the supported table
    // throws Exception("Response", "Unsupported status code: <code>").
    TStatus GetStatusCode() const;

    // "HTTP/1.1 <code> <reason>" CR LF, one "name: value" CR LF per header,
    // CR LF, then the body. No header is added here. Throws as GetStatusCode.
    std::string Serialize() const;

private:
    friend class ResponseAccessor;

    long statusCode_ = 0;
};

// Appends the serialised response to the text.
std::string& operator<<(std::string& text, const Response& response);

}  // namespace HTTP
}  // namespace Transport
}  // namespace Tarnweld
