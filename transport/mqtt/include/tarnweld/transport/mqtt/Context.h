#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnweld/transport/mqtt/Settings.h"

struct mosquitto;

namespace Tarnweld::Transport::MQTT {

class LibraryUse;

// One broker connection's settings and the library client that carries them.
// The five slots are called on the library's network thread once the client
// listens; each may stay empty.
//
// Insecure TLS: every Client::Connect with broker-certificate verification or
// the host-name check switched off reports a warning through the log slot at
// the library's warning level (kLogLevelWarning), or on standard error when no
// log slot is set, so that it never goes unnoticed.
class Context {
public:
    using LogCallback = std::function<void(std::int32_t level, const std::string& line)>;
    using ConnectCallback = std::function<void(std::int32_t resultCode)>;
    using DisconnectCallback = std::function<void(std::int32_t resultCode)>;
    using SubscribeCallback = std::function<void(std::int32_t messageId, const std::vector<std::int32_t>& grantedQos)>;
    using MessageCallback = std::function<void(const std::string& topic, const std::string& payload)>;

    // The library's levels, as the log slot receives them.
    static constexpr std::int32_t kLogLevelError = 0x08;
    static constexpr std::int32_t kLogLevelWarning = 0x04;

    // An empty client id is replaced by a random UUID (36 characters). Throws
    // Exception("MQTT", ...) when the library client cannot be created or a
    // setting is refused, and when the password cannot be decrypted.
    Context(const std::string& contextId, const std::string& clientId, const SConnection& connection,
            const STLSOptions& tlsOptions, const SCredentials& credentials, const SLastWillTestament& lastWill);
    ~Context();

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    void SetLogCallback(LogCallback callback);
    void SetConnectCallback(ConnectCallback callback);
    void SetDisconnectCallback(DisconnectCallback callback);
    void SetSubscribeCallback(SubscribeCallback callback);
    void SetMessageCallback(MessageCallback callback);

    // Forward to the slots; each does nothing when its slot is empty.
    void OnLog(std::int32_t level, const std::string& line) const;
    void OnConnect(std::int32_t resultCode) const;
    void OnDisconnect(std::int32_t resultCode) const;
    void OnSubscribe(std::int32_t messageId, const std::vector<std::int32_t>& grantedQos) const;
    void OnMessage(const std::string& topic, const std::string& payload) const;

    void StoreConnectionConfig(const SConnection& connection);
    void InitializeMosquitto();
    void SetTLS(const STLSOptions& options);
    void SetCredentials(const SCredentials& credentials);
    void SetLWT(const SLastWillTestament& will);
    // Stops the network thread if it runs (disconnecting first, so that it
    // ends by itself) and destroys the library client.
    void CleanupMosquitto();

    void SetUserData(void* userData);
    // The pass phrase of the TLS key file, in encrypted form.
    void SetKeyFilePassword(const std::string& encryptedPassword);
    std::string GetKeyFilePassword() const;
    const std::string& GetContextId() const;
    const std::string& GetClientId() const;
    const SConnection& GetConnection() const;
    // Null when there is no library client.
    struct mosquitto* GetMosquitto() const;

    // Reports the insecure TLS settings in force (see the class comment).
    void WarnAboutInsecureTLS() const;

    // The library's pass-phrase callback for the TLS key file. The library
    // passes its client as user data; the context is that client's user data
    // (set by Client::Connect). Returns the number of bytes copied, 0 when there is no
    // pass phrase or it cannot be decrypted (the key then fails to load).
    static int KeyFilePasswordCallback(char* buffer, int size, int flag, void* userData);

private:
    std::unique_ptr<LibraryUse> library_;
    std::string contextId_;
    std::string clientId_;
    SConnection connection_;
    struct mosquitto* mosquitto_ = nullptr;

    // Set by SetTLS for the warnings at every connection.
    bool tlsInUse_ = false;
    bool certificateVerificationOff_ = false;
    bool hostNameCheckOff_ = false;

    // Guards the five slots and keyFilePassword_: the network thread reads
    // them while the owner may still set them.
    mutable std::mutex slotsMutex_;
    LogCallback logCallback_;
    ConnectCallback connectCallback_;
    DisconnectCallback disconnectCallback_;
    SubscribeCallback subscribeCallback_;
    MessageCallback messageCallback_;
    std::string keyFilePassword_;
};

}  // namespace Tarnweld::Transport::MQTT
