#pragma once

#include <string>

#include "tarnweld/tna/Direction.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// Connection events of the Socket.IO exchange, reported to the TNA client.
// (The interface names are the system's fixed spelling.)
class TNAClietSIOIConnectionHandler {
public:
    virtual ~TNAClietSIOIConnectionHandler() = default;
    virtual void OnConnectionEstablished() = 0;
    virtual void OnConnectionClosed() = 0;
    virtual void OnConnectionDropped() = 0;
    virtual void OnConnected() = 0;
    virtual void OnDisconnected() = 0;
    virtual void OnReconnectScheduled() = 0;
    virtual void OnReconnectAttempt() = 0;
    virtual void OnFail() = 0;
};

// The service's code in an "exception" event.
using ExceptionCode = int;
// The code that means the gateway is not authorized.
constexpr ExceptionCode kExceptionNotAuthorized = 1;

// Messages of the service, reported to the TNA client.
class TNAClietSIOIMessageHandler {
public:
    virtual ~TNAClietSIOIMessageHandler() = default;
    virtual void ErrorCallback(const std::string& message) = 0;
    virtual void AuthorizedCallback() = 0;
    virtual void ExceptionCallback(ExceptionCode code, const std::string& message, const std::string& uuid) = 0;
    virtual void OnUnauthorizedException() = 0;
    virtual void TagScanProcessedCallback(const Direction& direction) = 0;
    virtual void TagScanErrorCallback() = 0;
    virtual void UpdateTagsCallback() = 0;
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
