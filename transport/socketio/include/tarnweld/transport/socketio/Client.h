#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "tarnweld/core/LogClient.h"

namespace Tarnweld {
namespace Transport {
namespace SocketIO {

// An event received on the client's namespace.
class Event {
public:
    Event(std::string name, const rapidjson::Value& arguments,
          std::function<void(const std::vector<std::string>&)> ack);

    const std::string& GetName() const { return name_; }
    // Every argument after the event name, as a JSON array.
    const rapidjson::Value& GetArguments() const { return arguments_; }
    // The first argument, or a null value when there is none.
    const rapidjson::Value& GetMessage() const;
    // True when the server asked for an acknowledgement.
    bool NeedsAck() const { return static_cast<bool>(ack_); }
    // Answers the server's acknowledgement request once; each argument is
    // JSON text. Does nothing when no acknowledgement was asked for.
    void Ack(const std::vector<std::string>& jsonArguments = {}) const;

private:
    std::string name_;
    rapidjson::Document arguments_;
    rapidjson::Value null_;
    std::function<void(const std::vector<std::string>&)> ack_;
};

// Why a connection ended.
enum class ECloseReason {
    NORMAL,   // closed by Close(), or the server ended the session
    DROPPED,  // the transport broke, or the server fell silent
};

// A Socket.IO client (Socket.IO protocol 5 on Engine.IO protocol 4) that goes
// straight to the WebSocket transport, plain (http://, ws://) or TLS
// (https://, wss://). It joins one namespace, "/" unless the URL names
// another with a "nsp" option of Connect.
//
// Threads: all listeners and event handlers run on the client's own I/O
// thread, one at a time. Every public operation may be called from any
// thread, including from inside a handler; the destructor must not be.
class Client {
public:
    using TListener = std::function<void()>;
    using TCloseListener = std::function<void(ECloseReason)>;
    using TFailListener = std::function<void(const std::string& reason)>;
    // Attempt number from 1, delay in ms.
    using TReconnectListener = std::function<void(unsigned attempt, unsigned delayMs)>;
    using TAttemptListener = std::function<void(unsigned attempt)>;
    using TNamespaceListener = std::function<void(const std::string& nsp)>;
    using TEventHandler = std::function<void(const Event&)>;
    using TErrorHandler = std::function<void(const rapidjson::Value&)>;
    using TAckHandler = std::function<void(const rapidjson::Value& arguments)>;

    struct SOptions {
        // Attempts after a drop or a failed connection; 0 turns
        // reconnection off.
        unsigned reconnectAttempts = 0xFFFFFFFFu;
        // The n-th attempt waits delay * 2^(n-1), plus up to half of that
        // again at random, but never less than delay nor more than delayMax.
        unsigned reconnectDelayMs = 1000;
        unsigned reconnectDelayMaxMs = 5000;
        // CA directory for verifying a TLS server (certificate and host name).
        std::string caPath = "/etc/ssl/certs/";
        // A connection that has not opened the Engine.IO session by then fails.
        unsigned connectTimeoutMs = 20000;
        std::string nsp = "/";
    };

    Client();
    explicit Client(const SOptions& options);
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Settings in force from the next connection or reconnection.
    void SetReconnectAttempts(unsigned attempts);
    void SetReconnectDelay(unsigned ms);
    void SetReconnectDelayMax(unsigned ms);
    void SetCaPath(const std::string& caPath);

    // Where warnings and errors of the client go; a log client of its own,
    // named "SocketIO", by default.
    void SetLogClient(std::shared_ptr<Log::ILogClient> logClient);

    // Connection listeners: the WebSocket session opened (Engine.IO handshake
    // done), closed, a connection that failed to open (with the reason), a
    // reconnection scheduled and attempted, the namespace joined and left.
    void SetOpenListener(TListener listener);
    void SetCloseListener(TCloseListener listener);
    void SetFailListener(TFailListener listener);
    void SetReconnectScheduledListener(TReconnectListener listener);
    void SetReconnectAttemptListener(TAttemptListener listener);
    void SetNamespaceOpenListener(TNamespaceListener listener);
    void SetNamespaceCloseListener(TNamespaceListener listener);
    void ClearListeners();

    // Event handlers of the namespace. The error handler gets a CONNECT_ERROR
    // packet's payload.
    void On(const std::string& event, TEventHandler handler);
    void Off(const std::string& event);
    void OffAll();
    void OnError(TErrorHandler handler);
    void OffError();

    // Starts connecting to the service URL: "http(s)://host[:port][/path]" or
    // "ws(s)://...". An empty path or "/" means "/socket.io/". The auth
    // object, when not empty, is JSON text of an object sent with the
    // namespace CONNECT. Throws Exception("SocketIO", ...) for a URL that is
    // not of these forms or an auth text that is not an object. A client that
    // is connected closes that connection first.
    void Connect(const std::string& url, const std::string& authJson = {});

    // Sends an event with JSON-text arguments; with an ack handler the server
    // is asked to acknowledge it. Events emitted before the namespace is
    // joined wait for it (up to a bound, then the oldest are dropped with a
    // warning). Throws Exception("SocketIO", ...) for an argument that is not
    // JSON.
    void Emit(const std::string& event, const std::vector<std::string>& jsonArguments = {}, TAckHandler ack = nullptr);

    // Leaves the namespace, closes the connection and stops reconnecting.
    // Returns at once; the close listener follows on the I/O thread.
    void Close();

    // The WebSocket session is open (Engine.IO handshake done).
    bool Opened() const;
    // The namespace is joined.
    bool Connected() const;

    // The WebSocket URL derived from a service URL, e.g.
    // "https://host:8443" -> "wss://host:8443/socket.io/?EIO=4&transport=websocket".
    // Throws Exception("SocketIO", ...) for an unsupported URL.
    static std::string WebSocketUrl(const std::string& serviceUrl);

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace SocketIO
}  // namespace Transport
}  // namespace Tarnweld
