#pragma once

#include <string>

namespace Tarnweld {
namespace Transport {
namespace SocketIO {

struct SUrl {
    bool secure = false;
    std::string host;
    std::string webSocketUrl;
};

// The WebSocket URL of the Socket.IO endpoint for a service URL; https and
// wss stay secure. Throws Exception("SocketIO", ...) for other forms.
SUrl ParseServiceUrl(const std::string& url);

}  // namespace SocketIO
}  // namespace Transport
}  // namespace Tarnweld
