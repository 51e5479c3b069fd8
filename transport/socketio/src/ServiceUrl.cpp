/*
 * Turns a service URL into the host, the secure flag and the WebSocket URL of its Socket.IO
 * endpoint. The text is cut in order: scheme up to "://", authority up to the first '/', '?' or
 * '#', then path and query. The authority is copied into the result unchanged, port included,
 * while host has port and brackets removed.
 */
#include "ServiceUrl.h"

#include <algorithm>
#include <cctype>

#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace Transport {
namespace SocketIO {

namespace {
constexpr const char* kSource = "SocketIO";
}  // namespace

SUrl ParseServiceUrl(const std::string& url)
{
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) {
        throw Exception(kSource, "service URL without a scheme: '" + url + "'");
    }
    std::string scheme = url.substr(0, schemeEnd);
    // Taking unsigned char matters: std::tolower is undefined for negative char values.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    SUrl parsed;
    if (scheme == "https" || scheme == "wss") {
        parsed.secure = true;
    } else if (scheme != "http" && scheme != "ws") {
        throw Exception(kSource, "unsupported scheme in service URL: '" + url + "'");
    }
    const std::string rest = url.substr(schemeEnd + 3);
    const std::size_t authorityEnd = rest.find_first_of("/?#");
    const std::string authority = rest.substr(0, authorityEnd);
    if (authority.empty() || authority.find('@') != std::string::npos) {
        throw Exception(kSource, "bad host in service URL: '" + url + "'");
    }
    // An IPv6 literal contains colons, so it ends at ']' instead: "[::1]:80" gives host "::1".
    if (authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) {
            throw Exception(kSource, "bad host in service URL: '" + url + "'");
        }
        parsed.host = authority.substr(1, close - 1);
    } else {
        parsed.host = authority.substr(0, authority.find(':'));
    }
    if (parsed.host.empty()) {
        throw Exception(kSource, "bad host in service URL: '" + url + "'");
    }

    std::string path = "/";
    std::string query;
    if (authorityEnd != std::string::npos) {
        std::string tail = rest.substr(authorityEnd);
        // The fragment goes first, since a '#' may follow the query and a '?' inside a fragment
        // starts no query.
        const std::size_t fragment = tail.find('#');
        if (fragment != std::string::npos) {
            tail.erase(fragment);
        }
        const std::size_t question = tail.find('?');
        if (question != std::string::npos) {
            query = tail.substr(question + 1);
            tail.erase(question);
        }
        if (!tail.empty()) {
            path = tail;
        }
    }
    // A bare host gets the default path; "/api/sio" becomes "/api/sio/".
    if (path == "/") {
        path = "/socket.io/";
    } else if (path.back() != '/') {
        path += '/';
    }
    // "gw=7" becomes "gw=7&", ready for the fixed parameters.
    if (!query.empty()) {
        query += '&';
    }
    parsed.webSocketUrl =
        std::string(parsed.secure ? "wss://" : "ws://") + authority + path + "?" + query + "EIO=4&transport=websocket";
    return parsed;
}

}  // namespace SocketIO
}  // namespace Transport
}  // namespace Tarnweld
