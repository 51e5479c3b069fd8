#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "tarnweld/core/LogClient.h"
#include "tarnweld/tna/AuthorizationToken.h"
#include "tarnweld/tna/TNAClientSIOHandlers.h"
#include "tarnweld/tna/TagPunch.h"
#include "tarnweld/transport/socketio/Client.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// The Socket.IO side of the service: authorization, tag reads when so
// configured, and the service's notifications. Events and connection changes
// reach the handler interfaces on the Socket.IO client's thread.
//
// A class that implements the handlers must call ShutdownClient() (or
// Disconnect()) in its destructor, before its handlers go away.
class TNAClientSIO : public TNAClietSIOIConnectionHandler,
                     public TNAClietSIOIMessageHandler,
                     public AuthorizationToken {
public:
    static constexpr unsigned kReconnectAttempts = 10000;
    static constexpr unsigned kReconnectDelayMs = 1000;
    static constexpr unsigned kReconnectDelayMaxMs = 10000;
    // Disconnect() gives the closing connection this long before the client
    // object goes.
    static constexpr unsigned kDisconnectPauseMs = 5000;

    TNAClientSIO();
    ~TNAClientSIO() override;

    TNAClientSIO(const TNAClientSIO&) = delete;
    TNAClientSIO& operator=(const TNAClientSIO&) = delete;

    // The service URL: host and Socket.IO endpoint, e.g.
    // "https://tna.example:443/socket.io/".
    void SetBaseUrl(const std::string& url);
    // The CA directory for a TLS service, "/etc/ssl/certs/" by default.
    void SetSIOCaPath(const std::string& caPath);
    // Where errors go; a log client of its own, "TNAClientSIO", by default.
    void SetSIOLogClient(std::shared_ptr<Log::ILogClient> logClient);

    // Creates a new client object (an earlier one is discarded) and starts
    // connecting; reconnects by itself afterwards.
    void Connect();
    // Stops reconnecting, closes the connection, waits kDisconnectPauseMs
    // and discards the client object.
    void Disconnect();

    void Authorize(const std::string& token);
    void TagScan(const TagPunch& punch);
    void Restarting();

    bool IsConnected() const { return connected_; }
    bool IsAuthorized() const { return authorized_; }

protected:
    // Registers the service's events on the default namespace.
    void SetupEventsCallbacks(Transport::SocketIO::Client& client);
    // Discards the client object at once, without the pause.
    void ShutdownClient();

private:
    void SetupListeners(Transport::SocketIO::Client& client);
    std::shared_ptr<Transport::SocketIO::Client> CurrentClient();
    void Emit(const std::string& event, const std::vector<std::string>& arguments);
    void LogError(const std::string& message);

    // Guards client_ and the settings below: Connect, Disconnect and the
    // emits come from different threads.
    std::mutex clientMutex_;
    std::shared_ptr<Transport::SocketIO::Client> client_;
    std::string url_;
    std::string caPath_ = "/etc/ssl/certs/";

    std::atomic<bool> connected_{false};
    std::atomic<bool> authorized_{false};

    std::mutex logMutex_;
    std::shared_ptr<Log::ILogClient> logClient_;  // guarded by logMutex_
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
