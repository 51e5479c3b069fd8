/*
 * Turns raw HTTP request text into the fields of a Request and maps method constants to their
 * text. Parsing runs in two stages: ParseRaw cuts the text into a local SParsed and reports
 * problems as plain runtime errors, then Parse rewraps those as Exception or hands the finished
 * parts to the Store methods. The stream operator is a chainable front for Parse.
 */
#include "tarnweld/transport/rest/Request.h"

#include <stdexcept>
#include <vector>

#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace Transport {
namespace HTTP {

namespace {

const char kSource[] = "HTTP request";
const std::string kLineEnd = "\r\n";
const std::string kBlankLine = "\r\n\r\n";
const std::string kHeaderSeparator = ": ";

// Every part between separators, empty parts included.
std::vector<std::string> Split(const std::string& text, const std::string& separator)
{
    // The separator must not be empty, or start would never advance. "a b " split at " " gives
    // "a", "b" and "", and text without a separator comes back as one part.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t found = text.find(separator, start);
        if (found == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
}

struct SParsed {
    std::string method;
    std::string url;
    THeaders headers;
    std::string body;
};

// Throws std::runtime_error with the reason; Parse wraps it.
SParsed ParseRaw(const std::string& raw)
{
    SParsed parsed;

    const std::size_t lineEnd = raw.find(kLineEnd);
    if (lineEnd == std::string::npos) {
        throw std::runtime_error("no line end after the request line");
    }
    const std::vector<std::string> words = Split(raw.substr(0, lineEnd), " ");
    // Two words are enough: a protocol version after the URL is neither required nor checked.
    if (words.size() < 2) {
        throw std::runtime_error("request line without a URL");
    }
    parsed.method = words[0];
    parsed.url = words[1];

    // Searched from the request line's own line end, so that a request
    // without headers ("GET / HTTP/1.1" CR LF CR LF) has an empty header block.
    const std::size_t blankLine = raw.find(kBlankLine, lineEnd);
    if (blankLine == std::string::npos) {
        throw std::runtime_error("no blank line after the headers");
    }
    const std::size_t headersStart = lineEnd + kLineEnd.size();
    // In "GET / HTTP/1.1" CR LF CR LF both positions are 14 while headersStart is 16, so without
    // this test the length 14 - 16 would wrap around and the blank line would be read as a header.
    if (blankLine > lineEnd) {
        const std::string block = raw.substr(headersStart, blankLine - headersStart);
        for (const std::string& line : Split(block, kLineEnd)) {
            const std::vector<std::string> parts = Split(line, kHeaderSeparator);
            if (parts.size() < 2) {
                throw std::runtime_error("header line without ': ': \"" + line + "\"");
            }
            // A repeated header name keeps the value of its last line.
            parsed.headers[parts[0]] = parts[1];
        }
    }
    // The offset may equal raw.size(), which substr accepts and answers with an empty body.
    parsed.body = raw.substr(blankLine + kBlankLine.size());
    return parsed;
}

}  // namespace

void Request::SetMethod(TRequestMethod method)
{
    switch (method) {
    case GET:
        method_ = "GET";
        break;
    case POST:
        method_ = "POST";
        break;
    case PUT:
        method_ = "PUT";
        break;
    case DELETE:
        method_ = "DELETE";
        break;
    // An unknown value clears the text, so a method set earlier does not survive.
    default:
        method_.clear();
        break;
    }
}

void Request::Parse(const std::string& raw)
{
    if (raw.empty()) {
        throw Exception(kSource, "Empty request: ");
    }
    // Filled before any member is touched, so text that ParseRaw rejects leaves the request as it
    // was.
    SParsed parsed;
    try {
        parsed = ParseRaw(raw);
    } catch (const std::exception& error) {
        throw Exception(kSource, std::string("Parse failed: ") + error.what());
    }
    method_ = std::move(parsed.method);
    StoreUrl(parsed.url);
    StoreHeaders(parsed.headers);
    StoreBody(parsed.body);
}

Request& operator<<(Request& request, const std::string& raw)
{
    request.Parse(raw);
    return request;
}

}  // namespace HTTP
}  // namespace Transport
}  // namespace Tarnweld
