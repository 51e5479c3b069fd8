// Feeds arbitrary bytes to the HTTP request parser (what the information
// server does with every request a TCP peer sends) and to the parser of raw
// response headers. Parsing must give a request or the parser's exception;
// a parsed request rebuilt as text must parse back to the same fields.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tarnweld/base/Exception.h"
#include "tarnweld/transport/rest/Accessors.h"
#include "tarnweld/transport/rest/Request.h"
#include "tarnweld/transport/rest/Response.h"

namespace {

using namespace Tarnweld::Transport::HTTP;

struct Access : RequestAccessor, ResponseAccessor {
    using RequestAccessor::GetBody;
    using RequestAccessor::GetHeaders;
    using RequestAccessor::GetMethod;
    using RequestAccessor::GetUrl;
    using ResponseAccessor::SetHeaders;
    using ResponseAccessor::SetStatusCode;
};

std::string Rebuild(const Request& request)
{
    std::string text = Access::GetMethod(request) + " " + Access::GetUrl(request) + " HTTP/1.1\r\n";
    for (const auto& header : Access::GetHeaders(request)) {
        text += header.first + ": " + header.second + "\r\n";
    }
    return text + "\r\n" + Access::GetBody(request);
}

void CheckRequest(const std::string& raw)
{
    Request request;
    try {
        request << raw;
    } catch (const Tarnweld::Exception&) {
        return;
    }
    Request back;
    back << Rebuild(request);
    if (Access::GetMethod(back) != Access::GetMethod(request) || Access::GetUrl(back) != Access::GetUrl(request) ||
        Access::GetHeaders(back) != Access::GetHeaders(request) || Access::GetBody(back) != Access::GetBody(request)) {
        __builtin_trap();
    }
}

void CheckResponseHeaders(const std::string& raw)
{
    Response response;
    Access::SetHeaders(response, raw);
    Access::SetStatusCode(response, 200);
    const std::string text = response.Serialize();
    if (text.compare(0, 17, "HTTP/1.1 200 OK\r\n") != 0) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string raw(reinterpret_cast<const char*>(data), size);
    CheckRequest(raw);
    CheckResponseHeaders(raw);
    return 0;
}
