#pragma once

#include <string>
#include <unordered_map>

namespace Tarnweld {
namespace Transport {
namespace HTTP {

// Header names are compared exactly (case-sensitive).
using THeaders = std::unordered_map<std::string, std::string>;

class IMessage {
public:
    virtual ~IMessage() = default;
};

// What requests and responses have in common. The setters are protected:
// a request is filled through its own interface, a response only by the
// classes that receive or serve it (ResponseAccessor).
class Message : public IMessage {
public:
    const std::string& GetUrl() const { return url_; }
    const std::string& GetBody() const { return body_; }
    const THeaders& GetHeaders() const { return headers_; }
    // The value, or the empty text when the header is absent.
    std::string GetHeader(const std::string& name) const;

protected:
    void StoreUrl(const std::string& url) { url_ = url; }
    void StoreBody(const std::string& body) { body_ = body; }
    void StoreHeader(const std::string& name, const std::string& value) { headers_[name] = value; }
    void StoreHeaders(const THeaders& headers) { headers_ = headers; }

private:
    std::string url_;
    std::string body_;
    THeaders headers_;
};

}  // namespace HTTP
}  // namespace Transport
}  // namespace Tarnweld
