/*
 * Converts between a Response and HTTP/1.1 text, with one status table behind both the reason
 * texts and the check for supported codes. Outgoing, Serialize validates the status first and then
 * writes status line, headers, blank line and body. Incoming, ResponseAccessor::SetHeaders picks
 * the usable header lines out of raw text and stores them in one go.
 */
#include "tarnweld/transport/rest/Response.h"

#include <string>

#include "tarnweld/base/Exception.h"
#include "tarnweld/transport/rest/Accessors.h"

namespace Tarnweld {
namespace Transport {
namespace HTTP {

namespace {

struct SStatusEntry {
    long code;
    const char* text;
};

constexpr SStatusEntry kStatusTable[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
};

const std::string kLineEnd = "\r\n";
const std::string kHeaderSeparator = ": ";

}  // namespace

// Unlike GetStatusCode, an unlisted code is no error here: 418 gives an empty string.
std::string Response::ReasonText(long code)
{
    for (const SStatusEntry& entry : kStatusTable) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    return std::string();
}

Response::TStatus Response::GetStatusCode() const
{
    for (const SStatusEntry& entry : kStatusTable) {
        if (entry.code == statusCode_) {
            return TStatus{entry.code, entry.text};
        }
    }
    throw Exception("Response", "Unsupported status code: " + std::to_string(statusCode_));
}

std::string Response::Serialize() const
{
    // Throws for a code outside the table, before any text is built.
    const TStatus status = GetStatusCode();
    std::string text = "HTTP/1.1 " + std::to_string(status.code) + " " + status.text + kLineEnd;
    for (const auto& header : GetHeaders()) {
        text += header.first + kHeaderSeparator + header.second + kLineEnd;
    }
    text += kLineEnd;
    text += GetBody();
    return text;
}

std::string& operator<<(std::string& text, const Response& response)
{
    // The text grows only once Serialize has returned, so an unsupported status leaves it
    // unchanged.
    text += response.Serialize();
    return text;
}

void ResponseAccessor::SetHeaders(Response& response, const std::string& raw)
{
    THeaders headers;
    std::size_t lineStart = 0;
    while (lineStart < raw.size()) {
        std::size_t lineEnd = raw.find(kLineEnd, lineStart);
        if (lineEnd == std::string::npos) {
            // A last line without CR LF still counts. lineStart then lands two past the end, which
            // stops the loop.
            lineEnd = raw.size();
        }
        const std::string line = raw.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + kLineEnd.size();

        const std::size_t separator = line.find(kHeaderSeparator);
        if (separator == std::string::npos) {
            continue;  // the status line, an empty line
        }
        const std::size_t valueStart = separator + kHeaderSeparator.size();
        // "X-Time: 10: 20" has a second separator inside its value, so the whole line is dropped
        // rather than cut at "10".
        if (line.find(kHeaderSeparator, valueStart) != std::string::npos) {
            continue;  // more than two parts
        }
        // Later lines win. When the raw text holds the headers of several responses, as after a
        // redirect, the last response decides a shared name and names found only in earlier ones
        // remain.
        headers[line.substr(0, separator)] = line.substr(valueStart);
    }
    response.StoreHeaders(headers);
}

}  // namespace HTTP
}  // namespace Transport
}  // namespace Tarnweld
