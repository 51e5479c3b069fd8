/*
 * Owns one mosquitto client from creation to destruction and applies its TLS, credential and
 * last-will settings while constructing. Events enter through the On methods, which copy the slot
 * under slotsMutex_ and call it after unlocking; the setters and the key file pass phrase use the
 * same mutex. Passwords are held encrypted and decrypted just before they are handed over. SetTLS
 * also records which checks are off, so that WarnAboutInsecureTLS can report them at each
 * connection. Once CleanupMosquitto has run, the pointer is null and the setting methods do
 * nothing.
 */
#include "tarnweld/transport/mqtt/Context.h"

#include <mosquitto.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>

#include "LibraryUse.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/crypto/Crypto.h"
#include "tarnweld/transport/mqtt/Client.h"

namespace Tarnweld::Transport::MQTT {

namespace {

constexpr const char* kSource = "MQTT";
constexpr unsigned kReconnectDelaySeconds = 1;
constexpr unsigned kReconnectDelayMaxSeconds = 8;

// The library reads a null pointer as "not given", while an empty string would count as a value.
// The result points into text, so it is valid only as long as that string lives unchanged.
const char* NullIfEmpty(const std::string& text)
{
    return text.empty() ? nullptr : text.c_str();
}

std::string NewClientId()
{
    uuid_t uuid;
    uuid_generate_random(uuid);
    // A UUID in text form has 36 characters, and uuid_unparse_lower adds the terminating zero.
    char text[37] = {};
    uuid_unparse_lower(uuid, text);
    return text;
}

// The crypto facility's what() already carries "[ EXCEPTION ] "; inside our
// own exception text only the source and message matter.
std::string WithoutExceptionPrefix(const std::string& text)
{
    const std::string prefix = Exception::BuildExceptionMessage("", "");
    // Takes the marker from Exception's own format, so that the two stay in step. It relies on a
    // message with empty source and text ending in exactly two separator characters after the
    // marker.
    const std::string marker = prefix.substr(0, prefix.size() - 2);  // "[ EXCEPTION ] "
    return text.compare(0, marker.size(), marker) == 0 ? text.substr(marker.size()) : text;
}

// Decrypted secrets do not linger in freed memory.
void Wipe(std::string& secret)
{
    // Overwriting comes first, because clear() alone resets the length and leaves the characters
    // in the buffer.
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

}  // namespace

// library_ is the first member, so the library is initialised before a client is created and is
// released only after the destructor body has destroyed that client. Keep it first when adding
// members.
Context::Context(const std::string& contextId, const std::string& clientId, const SConnection& connection,
                 const STLSOptions& tlsOptions, const SCredentials& credentials, const SLastWillTestament& lastWill)
    : library_(std::make_unique<LibraryUse>()),
      contextId_(contextId),
      clientId_(clientId.empty() ? NewClientId() : clientId)
{
    // Must run before InitializeMosquitto, which reads cleanSession from the stored settings.
    StoreConnectionConfig(connection);
    // Stays outside the try block because a failure here leaves mosquitto_ null, with nothing to
    // clean up.
    InitializeMosquitto();
    // A throwing constructor runs no destructor: release the client here.
    try {
        SetTLS(tlsOptions);
        SetCredentials(credentials);
        SetLWT(lastWill);
    } catch (...) {
        CleanupMosquitto();
        throw;
    }
}

Context::~Context()
{
    CleanupMosquitto();
}

void Context::SetLogCallback(LogCallback callback)
{
    // The slot may be replaced while the network thread runs. An event that has already copied the
    // old callback still finishes with it, so whatever the old callback refers to must not be
    // destroyed right after this returns.
    const std::lock_guard<std::mutex> lock(slotsMutex_);
    logCallback_ = std::move(callback);
}

void Context::SetConnectCallback(ConnectCallback callback)
{
    const std::lock_guard<std::mutex> lock(slotsMutex_);
    connectCallback_ = std::move(callback);
}

void Context::SetDisconnectCallback(DisconnectCallback callback)
{
    const std::lock_guard<std::mutex> lock(slotsMutex_);
    disconnectCallback_ = std::move(callback);
}

void Context::SetSubscribeCallback(SubscribeCallback callback)
{
    const std::lock_guard<std::mutex> lock(slotsMutex_);
    subscribeCallback_ = std::move(callback);
}

void Context::SetMessageCallback(MessageCallback callback)
{
    const std::lock_guard<std::mutex> lock(slotsMutex_);
    messageCallback_ = std::move(callback);
}

// Each slot is copied under the lock and called outside it, so a slot may set
// slots or call the client without deadlocking.
void Context::OnLog(std::int32_t level, const std::string& line) const
{
    LogCallback callback;
    {
        const std::lock_guard<std::mutex> lock(slotsMutex_);
        callback = logCallback_;
    }
    if (callback) {
        callback(level, line);
    }
}

void Context::OnConnect(std::int32_t resultCode) const
{
    ConnectCallback callback;
    {
        const std::lock_guard<std::mutex> lock(slotsMutex_);
        callback = connectCallback_;
    }
    if (callback) {
        callback(resultCode);
    }
}

void Context::OnDisconnect(std::int32_t resultCode) const
{
    DisconnectCallback callback;
    {
        const std::lock_guard<std::mutex> lock(slotsMutex_);
        callback = disconnectCallback_;
    }
    if (callback) {
        callback(resultCode);
    }
}

void Context::OnSubscribe(std::int32_t messageId, const std::vector<std::int32_t>& grantedQos) const
{
    SubscribeCallback callback;
    {
        const std::lock_guard<std::mutex> lock(slotsMutex_);
        callback = subscribeCallback_;
    }
    if (callback) {
        callback(messageId, grantedQos);
    }
}

void Context::OnMessage(const std::string& topic, const std::string& payload) const
{
    MessageCallback callback;
    {
        const std::lock_guard<std::mutex> lock(slotsMutex_);
        callback = messageCallback_;
    }
    if (callback) {
        callback(topic, payload);
    }
}

void Context::StoreConnectionConfig(const SConnection& connection)
{
    connection_ = connection;
}

// Expects that no client exists yet, since the pointer is overwritten without destroying an
// earlier one.
void Context::InitializeMosquitto()
{
    // The library refuses a client id that is not valid UTF-8 without setting
    // errno, so the reason would name whatever failed last; check it here.
    const bool validId =
        mosquitto_validate_utf8(clientId_.c_str(), static_cast<int>(clientId_.size())) == MOSQ_ERR_SUCCESS;
    mosquitto_ = validId ? mosquitto_new(clientId_.c_str(), connection_.cleanSession, nullptr) : nullptr;
    if (mosquitto_ == nullptr) {
        if (!validId) {
            // Makes the shared error path below report "Invalid argument" for a malformed id.
            errno = EINVAL;
        }
        // mosquitto_new signals failure by returning null and setting errno, not by a result code,
        // so the system-error code is supplied here to make ErrorMessage read errno.
        const std::string reason = ErrorMessage(MOSQ_ERR_ERRNO);
        throw Exception(kSource, "unable to create context: " + contextId_ + ". Reason: " + reason);
    }
    // The wait between automatic reconnects starts at 1 second and grows with repeated failures up
    // to 8, so a broker that stays down is not hammered.
    mosquitto_reconnect_delay_set(mosquitto_, kReconnectDelaySeconds, kReconnectDelayMaxSeconds, true);
}

void Context::SetTLS(const STLSOptions& options)
{
    if (mosquitto_ == nullptr) {
        return;
    }
    // Versions, ciphers or a client certificate alone do not switch TLS on. The two warning flags
    // below depend on this value and stay false without a CA.
    tlsInUse_ = !options.caFile.empty() || !options.caPath.empty();
    if (tlsInUse_) {
        const int result = mosquitto_tls_set(mosquitto_, NullIfEmpty(options.caFile), NullIfEmpty(options.caPath),
                                             NullIfEmpty(options.certificateFile), NullIfEmpty(options.keyFile),
                                             &Context::KeyFilePasswordCallback);
        if (result != MOSQ_ERR_SUCCESS) {
            const std::string reason = ErrorMessage(result);
            throw Exception(kSource, "unable to set TLS for: " + contextId_ + ". Reason: " + reason);
        }
    }

    // An unset requirement means "verify": only an explicit 0 hands the library
    // SSL_VERIFY_NONE, so naming a version or ciphers alone keeps the check.
    const int requirements = options.certificateRequirements.value_or(STLSOptions::kRequireCertificate);
    // Only an explicit non-zero value is a reason of its own to call the library. An explicit 0 is
    // passed along when a TLS version or ciphers are named too.
    const bool requirementsGiven = options.certificateRequirements.has_value() && requirements != 0;
    bool optionsSet = false;
    if (!options.tlsVersion.empty() || !options.ciphers.empty() || requirementsGiven) {
        const int result = mosquitto_tls_opts_set(mosquitto_, requirements, NullIfEmpty(options.tlsVersion),
                                                  NullIfEmpty(options.ciphers));
        if (result != MOSQ_ERR_SUCCESS) {
            const std::string reason = ErrorMessage(result);
            throw Exception(kSource, "unable to set TLS options for: " + contextId_ + ". Reason: " + reason);
        }
        optionsSet = true;
    }
    // Records what the library was really told. An explicit 0 with tlsVersion "tlsv1.2" reaches it
    // and sets the flag; an explicit 0 without version or ciphers does not, so the library's
    // default verification stays and the flag is false.
    certificateVerificationOff_ = tlsInUse_ && optionsSet && requirements == 0;

    // Applied even without a CA, but hostNameCheckOff_ then stays false, because there is no TLS
    // connection to warn about.
    if (options.insecure) {
        const int result = mosquitto_tls_insecure_set(mosquitto_, true);
        if (result != MOSQ_ERR_SUCCESS) {
            const std::string reason = ErrorMessage(result);
            throw Exception(kSource, "unable to set TLS as insecure for: " + contextId_ + ". Reason: " + reason);
        }
    }
    // Without verification the library never looks at the host name either.
    hostNameCheckOff_ = tlsInUse_ && (options.insecure || certificateVerificationOff_);
}

int Context::KeyFilePasswordCallback(char* buffer, int size, int /*flag*/, void* userData)
{
    // The library hands OpenSSL its client, whose user data is the context.
    auto* library = static_cast<struct mosquitto*>(userData);
    const auto* context = library == nullptr ? nullptr : static_cast<const Context*>(mosquitto_userdata(library));
    if (context == nullptr || buffer == nullptr || size <= 0) {
        return 0;
    }
    // Works on a copy, so slotsMutex_ is free again before the OnLog call below, which locks the
    // same non-recursive mutex.
    const std::string encrypted = context->GetKeyFilePassword();
    if (encrypted.empty()) {
        return 0;
    }
    // Called from inside OpenSSL: nothing may be thrown through it.
    try {
        std::string password = Crypto::DecryptPassword(encrypted);
        // OpenSSL's buffer sets the limit: a 40-byte pass phrase with size 32 is cut to 32 bytes.
        // The returned count marks the end, and no terminator is written.
        const std::size_t copied = std::min(password.size(), static_cast<std::size_t>(size));
        std::memcpy(buffer, password.data(), copied);
        Wipe(password);
        return static_cast<int>(copied);
    } catch (const std::exception& error) {
        context->OnLog(kLogLevelError, "unable to decrypt the key file password for: " + context->contextId_ +
                                           ". Reason: " + WithoutExceptionPrefix(error.what()));
    }
    return 0;
}

void Context::SetCredentials(const SCredentials& credentials)
{
    if (mosquitto_ == nullptr) {
        return;
    }
    // No account at all: an anonymous connection, nothing to hand over.
    if (credentials.userName.empty() && credentials.password.empty()) {
        return;
    }
    std::string password;
    if (!credentials.password.empty()) {
        try {
            password = Crypto::DecryptPassword(credentials.password);
        } catch (const std::exception& error) {
            throw Exception(kSource,
                            "unable to set credentials for: " + contextId_ +
                                ". Reason: the password cannot be decrypted: " + WithoutExceptionPrefix(error.what()));
        }
    }
    // The choice between null and text looks at the encrypted form. A password that decrypts to an
    // empty string is therefore still sent as an empty password, while null means that none was
    // given.
    const int result = mosquitto_username_pw_set(mosquitto_, NullIfEmpty(credentials.userName),
                                                 credentials.password.empty() ? nullptr : password.c_str());
    // Wiped before the result is checked, so the failure path does not leave the plain text behind
    // either. The library has made its own copy by now.
    Wipe(password);
    if (result != MOSQ_ERR_SUCCESS) {
        const std::string reason = ErrorMessage(result);
        throw Exception(kSource, "unable to set credentials for: " + contextId_ + ". Reason: " + reason);
    }
}

void Context::SetLWT(const SLastWillTestament& will)
{
    // A will needs both a topic and a payload; if either is empty, none is registered and no error
    // is raised.
    if (mosquitto_ == nullptr || will.topic.empty() || will.payload.empty()) {
        return;
    }
    // The will travels in the CONNECT packet, so it must be set before connecting, as the
    // constructor does. Payloads beyond the library's int length are refused before the cast.
    const int result = will.payload.size() > static_cast<std::size_t>(INT_MAX)
                           ? MOSQ_ERR_PAYLOAD_SIZE
                           : mosquitto_will_set(mosquitto_, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                                will.payload.data(), will.qos, will.retain);
    if (result != MOSQ_ERR_SUCCESS) {
        const std::string reason = ErrorMessage(result);
        throw Exception(kSource, "unable to set LWT for: " + contextId_ + ". Reason: " + reason);
    }
}

void Context::CleanupMosquitto()
{
    // Makes a second call harmless: the constructor's error path and the destructor can both rely
    // on it.
    if (mosquitto_ == nullptr) {
        return;
    }
    // mosquitto_destroy cancels a network thread that still runs, which would
    // unwind through our callbacks; a disconnect lets it end by itself. Both
    // calls merely fail when there is no connection or no thread.
    mosquitto_disconnect(mosquitto_);
    mosquitto_loop_stop(mosquitto_, false);
    mosquitto_destroy(mosquitto_);
    // Cleared so that GetMosquitto returns null and later calls do not touch the destroyed client.
    mosquitto_ = nullptr;
}

void Context::SetUserData(void* userData)
{
    if (mosquitto_ != nullptr) {
        mosquitto_user_data_set(mosquitto_, userData);
    }
}

void Context::SetKeyFilePassword(const std::string& encryptedPassword)
{
    const std::lock_guard<std::mutex> lock(slotsMutex_);
    keyFilePassword_ = encryptedPassword;
}

std::string Context::GetKeyFilePassword() const
{
    // Returns a copy because a reference would be read after the lock is gone, while
    // SetKeyFilePassword may be changing the string.
    const std::lock_guard<std::mutex> lock(slotsMutex_);
    return keyFilePassword_;
}

const std::string& Context::GetContextId() const
{
    return contextId_;
}

const std::string& Context::GetClientId() const
{
    // When the constructor was given an empty id, this is the generated UUID.
    return clientId_;
}

const SConnection& Context::GetConnection() const
{
    return connection_;
}

struct mosquitto* Context::GetMosquitto() const
{
    return mosquitto_;
}

void Context::WarnAboutInsecureTLS() const
{
    // With verification off, SetTLS sets the host-name flag as well, so that case produces both
    // warnings; the insecure option alone produces just the second.
    std::vector<std::string> warnings;
    const std::string broker = connection_.host + ":" + std::to_string(connection_.port);
    if (certificateVerificationOff_) {
        warnings.push_back("TLS broker certificate verification is off for: " + contextId_ + " (" + broker + ").");
    }
    if (hostNameCheckOff_) {
        warnings.push_back("TLS host-name check of the broker certificate is off for: " + contextId_ + " (" + broker +
                           ").");
    }
    // OnLog drops a line silently when its slot is empty, so the slot is checked beforehand to
    // choose standard error instead. The lock ends before the loop because OnLog takes it again.
    bool haveLogSlot = false;
    {
        const std::lock_guard<std::mutex> lock(slotsMutex_);
        haveLogSlot = static_cast<bool>(logCallback_);
    }
    for (const auto& warning : warnings) {
        if (haveLogSlot) {
            OnLog(kLogLevelWarning, warning);
        } else {
            std::cerr << "[ WARN ]\t" << warning << std::endl;
        }
    }
}

}  // namespace Tarnweld::Transport::MQTT
