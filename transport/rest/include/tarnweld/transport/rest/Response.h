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
    // The code exactly as the server sent it (0 before one was received),
    // whether or not the table above knows it: callers that decide on a
    // code read it here instead of catching GetStatusCode's exception.
    long GetRawStatusCode() const { return statusCode_; }
    // The reason text of a code in the table, empty for any other code.
    static std::string ReasonText(long code);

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
