#pragma once

// The client's inner state and its I/O loop; see Client.h.

#include "tarnweld/transport/socketio/Client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <asio/ssl/host_name_verification.hpp>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/LogClientProxy.h"
#include "tarnweld/transport/socketio/Packet.h"
#include "ServiceUrl.h"

namespace Tarnweld {
namespace Transport {
namespace SocketIO {

// Emits made while the namespace is not joined wait in a queue of this size.
constexpr std::size_t kMaxQueuedEmits = 1000;
// Frames larger than this close the connection (the reference server's
// default maxPayload is 1 MB).
constexpr std::size_t kMaxFrameSize = 4 * 1024 * 1024;
// The Engine.IO defaults, for an OPEN packet that does not name them.
constexpr unsigned kDefaultPingIntervalMs = 25000;
constexpr unsigned kDefaultPingTimeoutMs = 20000;
constexpr long kCloseHandshakeTimeoutMs = 1000;

using PlainClient = websocketpp::client<websocketpp::config::asio_client>;
using TlsClient = websocketpp::client<websocketpp::config::asio_tls_client>;
using SslContext = asio::ssl::context;

// Throws Exception("SocketIO", ...) when the text is not JSON.
void ValidateJson(const std::string& text, const std::string& what);
// The EVENT payload: the name, then the JSON-text arguments.
std::string EventPayload(const std::string& event, const std::vector<std::string>& jsonArguments);

// Everything below runs on the I/O thread unless a comment says otherwise;
// the public operations post their work to it. Posted work holds a plain
// pointer: the object outlives its loop (the destructor ends the thread
// first), and work still queued then is discarded with the loop, not run.
class Client::Impl : public std::enable_shared_from_this<Client::Impl> {
public:
    explicit Impl(const SOptions& options);
    ~Impl();

    void Start();
    void Shutdown();

    // Settings, listeners, handlers and the log client: any thread.
    std::mutex settingsMutex_;
    SOptions options_;  // guarded by settingsMutex_

    std::mutex listenersMutex_;
    TListener openListener_;                         // guarded by listenersMutex_
    TCloseListener closeListener_;                   // guarded by listenersMutex_
    TFailListener failListener_;                     // guarded by listenersMutex_
    TReconnectListener reconnectListener_;           // guarded by listenersMutex_
    TAttemptListener attemptListener_;               // guarded by listenersMutex_
    TNamespaceListener namespaceOpenListener_;       // guarded by listenersMutex_
    TNamespaceListener namespaceCloseListener_;      // guarded by listenersMutex_
    std::map<std::string, TEventHandler> handlers_;  // guarded by listenersMutex_
    TErrorHandler errorHandler_;                     // guarded by listenersMutex_

    std::mutex logMutex_;
    std::shared_ptr<Log::ILogClient> logClient_;  // guarded by logMutex_

    std::atomic<bool> opened_{false};
    std::atomic<bool> connected_{false};

    void Log(const std::string& message, Log::LogLevel::ELogLevel level);
    template <typename Function>
    void Post(Function function)
    {
        asio::post(io_, std::move(function));
    }

    void DoConnect(const SUrl& url, const std::string& authJson);
    void DoEmit(const std::string& payload, TAckHandler ack);
    void DoClose();

private:
    enum class EState { IDLE, CONNECTING, OPEN, CLOSED };

    template <typename Endpoint>
    void Wire(Endpoint& endpoint);
    std::shared_ptr<SslContext> MakeTlsContext();

    bool IsCurrent(websocketpp::connection_hdl hdl) const;
    void StartConnection();
    void OnSocketOpen(websocketpp::connection_hdl hdl);
    void OnSocketFail(websocketpp::connection_hdl hdl, const std::string& reason);
    void OnSocketClose(websocketpp::connection_hdl hdl);
    void OnSocketMessage(websocketpp::connection_hdl hdl, const std::string& text);
    void OnEngineOpen(const std::string& data);
    void OnPacket(const std::string& text);
    void OnEvent(const SPacket& packet);
    void OnAck(const SPacket& packet);

    void Send(const std::string& text);
    void SendPacket(const SPacket& packet);
    void CloseTransport(websocketpp::close::status::value code, const std::string& reason);
    void ArmPingWatchdog();
    void ConnectionLost(ECloseReason reason, const std::string& why);
    void ConnectFailed(const std::string& reason);
    void ScheduleReconnect();
    unsigned ReconnectDelay(unsigned attempt);
    void CancelTimers();

    template <typename Listener, typename... Arguments>
    void Notify(Listener Impl::*listener, Arguments... arguments);

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    PlainClient plain_;
    TlsClient tls_;
    std::thread thread_;

    EState state_ = EState::IDLE;
    SUrl url_;
    std::string authJson_;
    std::string nsp_ = "/";
    std::string caPath_;
    bool secure_ = false;
    websocketpp::connection_hdl hdl_;
    std::string tlsFailure_;  // what certificate verification said, if it failed
    bool closedByUser_ = false;
    unsigned attempts_ = 0;
    unsigned pingIntervalMs_ = kDefaultPingIntervalMs;
    unsigned pingTimeoutMs_ = kDefaultPingTimeoutMs;
    asio::steady_timer reconnectTimer_{io_};
    asio::steady_timer pingTimer_{io_};
    asio::steady_timer connectTimer_{io_};
    std::deque<std::pair<std::string, TAckHandler>> queued_;
    std::map<std::uint64_t, TAckHandler> acks_;
    std::uint64_t nextAckId_ = 0;
    std::mt19937 random_{std::random_device{}()};
};

}  // namespace SocketIO
}  // namespace Transport
}  // namespace Tarnweld
