/*
 * Drives the mosquitto client held by a Context: connecting, running the network thread,
 * publishing and subscribing. Connect comes first, because it registers the trampolines and stores
 * the Context as the library's user data; Listen then starts the thread on which events arrive.
 * Each trampoline turns that user data back into the Context and calls the matching On method
 * through CallSlot. Failing result codes become exceptions through ErrorMessage, except in
 * Disconnect, which ignores them. The library keeps a bare pointer to the Context, so the Context
 * must stay at its address while the client can still call back.
 */
#include "tarnweld/transport/mqtt/Client.h"

#include <mosquitto.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <iostream>
#include <thread>

#include "LibraryUse.h"
#include "tarnweld/base/Exception.h"

namespace Tarnweld::Transport::MQTT {

namespace {

constexpr const char* kSource = "MQTT";
constexpr std::chrono::seconds kConnectPause{1};

// strerror_r comes in two flavours (GNU returns the text, XSI fills the
// buffer); overloads pick whichever the C library has.
struct SystemErrorText {
    static std::string From(int /*result*/, const char* buffer) { return buffer; }
    static std::string From(const char* text, const char* /*buffer*/) { return text; }
};

std::string BrokerText(const Context& context)
{
    const SConnection& connection = context.GetConnection();
    return connection.host + ":" + std::to_string(connection.port);
}

// The library calls these on its network thread, through C: a throwing slot
// is reported and stopped here.
template <typename Call>
void CallSlot(void* userData, const char* slot, Call&& call)
{
    // This cast holds only because Connect stored the Context itself as user data; storing
    // anything else there would break all five trampolines.
    const auto* context = static_cast<const Context*>(userData);
    if (context == nullptr) {
        return;
    }
    try {
        call(*context);
    } catch (const std::exception& error) {
        std::cerr << "[ ERROR ]\tMQTT " << context->GetContextId() << ": " << slot
                  << " callback failed: " << error.what() << std::endl;
    } catch (...) {
        std::cerr << "[ ERROR ]\tMQTT " << context->GetContextId() << ": " << slot
                  << " callback failed with an unknown exception." << std::endl;
    }
}

void LogTrampoline(struct mosquitto* /*library*/, void* userData, int level, const char* line)
{
    // A null line becomes an empty one, since building a std::string from a null pointer is
    // undefined.
    CallSlot(userData, "log", [&](const Context& context) { context.OnLog(level, line == nullptr ? "" : line); });
}

void ConnectTrampoline(struct mosquitto* /*library*/, void* userData, int resultCode)
{
    CallSlot(userData, "connect", [&](const Context& context) { context.OnConnect(resultCode); });
}

void DisconnectTrampoline(struct mosquitto* /*library*/, void* userData, int resultCode)
{
    CallSlot(userData, "disconnect", [&](const Context& context) { context.OnDisconnect(resultCode); });
}

void SubscribeTrampoline(struct mosquitto* /*library*/, void* userData, int messageId, int count, const int* grantedQos)
{
    CallSlot(userData, "subscribe", [&](const Context& context) {
        std::vector<std::int32_t> granted;
        if (grantedQos != nullptr && count > 0) {
            // Copies the library's array into a vector the slot can use freely; a count of 2 with
            // values {0, 1} gives a vector of two elements, and a null or empty array gives an
            // empty one.
            granted.assign(grantedQos, grantedQos + count);
        }
        context.OnSubscribe(messageId, granted);
    });
}

void MessageTrampoline(struct mosquitto* /*library*/, void* userData, const struct mosquitto_message* message)
{
    CallSlot(userData, "message", [&](const Context& context) {
        if (message == nullptr) {
            return;
        }
        std::string payload;
        if (message->payload != nullptr && message->payloadlen > 0) {
            // The payload is raw bytes that may contain zeros and has no terminator to rely on, so
            // its length decides what is copied. A message without payload still reaches the slot,
            // as an empty string.
            payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
        }
        context.OnMessage(message->topic == nullptr ? "" : message->topic, payload);
    });
}

}  // namespace

std::string ErrorMessage(int code)
{
    if (code == MOSQ_ERR_ERRNO) {
        // Saved first, because the string building and strerror_r below may change errno. On Linux
        // a refused connection gives "14 / 111 [ Connection refused ]".
        const int error = errno;
        char buffer[256] = {};
        return std::to_string(code) + " / " + std::to_string(error) + " [ " +
               SystemErrorText::From(strerror_r(error, buffer, sizeof buffer), buffer) + " ]";
    }
    return std::to_string(code) + " - " + mosquitto_strerror(code);
}

Client::Client() : library_(std::make_unique<LibraryUse>())
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    int major = 0, minor = 0, revision = 0;
    mosquitto_lib_version(&major, &minor, &revision);
    version_ = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision);
}

// Defined here because the header only forward-declares LibraryUse, and destroying the unique_ptr
// needs the complete type.
Client::~Client() = default;

const std::string& Client::GetVersion() const
{
    return version_;
}

void Client::SetCallbacks(Context& context)
{
    struct mosquitto* library = context.GetMosquitto();
    if (library == nullptr) {
        return;
    }
    mosquitto_log_callback_set(library, &LogTrampoline);
    mosquitto_connect_callback_set(library, &ConnectTrampoline);
    mosquitto_disconnect_callback_set(library, &DisconnectTrampoline);
    mosquitto_subscribe_callback_set(library, &SubscribeTrampoline);
    mosquitto_message_callback_set(library, &MessageTrampoline);
}

void Client::Connect(Context& context)
{
    // Blocks the caller for one second on every call, even one that then fails.
    std::this_thread::sleep_for(kConnectPause);
    struct mosquitto* library = context.GetMosquitto();
    if (library == nullptr) {
        throw Exception(kSource, "context is not initialized.");
    }
    SetCallbacks(context);
    // Must precede the connect call below, since the trampolines and the key file pass-phrase
    // callback find the Context through this pointer.
    context.SetUserData(&context);
    // Reported before the attempt, so the warning appears even when the connection fails.
    context.WarnAboutInsecureTLS();

    const SConnection& connection = context.GetConnection();
    if (!connection.bindAddress.empty()) {
        const int result = mosquitto_connect_bind(library, connection.host.c_str(), connection.port,
                                                  connection.keepAlive, connection.bindAddress.c_str());
        if (result != MOSQ_ERR_SUCCESS) {
            // The reason is built before the exception text because BrokerText and the
            // concatenation may allocate and disturb the errno that ErrorMessage reads. The other
            // failure branches keep the same order.
            const std::string reason = ErrorMessage(result);
            throw Exception(kSource, "unable to bind to " + connection.bindAddress +
                                         " and connect with: " + BrokerText(context) + ". Reason: " + reason);
        }
        return;
    }
    // Success here does not mean the broker accepted the client: its answer arrives later as the
    // result code of the connect slot, once the network thread runs.
    const int result = mosquitto_connect(library, connection.host.c_str(), connection.port, connection.keepAlive);
    if (result != MOSQ_ERR_SUCCESS) {
        const std::string reason = ErrorMessage(result);
        throw Exception(kSource, "unable to connect with: " + BrokerText(context) + ". Reason: " + reason);
    }
}

void Client::Listen(Context& context)
{
    // There is no null check here: the library rejects a null client as an invalid argument, so a
    // context without one ends in the exception below.
    const int result = mosquitto_loop_start(context.GetMosquitto());
    if (result != MOSQ_ERR_SUCCESS) {
        const std::string reason = ErrorMessage(result);
        throw Exception(kSource,
                        "unable to listen for connections from: " + BrokerText(context) + ". Reason: " + reason);
    }
}

void Client::Disconnect(Context& context)
{
    struct mosquitto* library = context.GetMosquitto();
    if (library == nullptr) {
        return;
    }
    // The order matters: loop_stop without force waits for the network thread to end, and the
    // thread ends by itself only after a disconnect. The client is kept, so the context can be
    // connected again.
    mosquitto_disconnect(library);
    mosquitto_loop_stop(library, false);
}

bool Client::Publish(Context& context, const std::string& message, const std::string& topic)
{
    struct mosquitto* library = context.GetMosquitto();
    if (message.empty() || library == nullptr) {
        return false;
    }
    // The library takes the length as an int, so a larger message is refused before the cast;
    // 2147483648 bytes, one more than INT_MAX, would otherwise turn negative. The refusal uses the
    // library's own code and so shares the error path below.
    const int result = message.size() > static_cast<std::size_t>(INT_MAX)
                           ? MOSQ_ERR_PAYLOAD_SIZE
                           : mosquitto_publish(library, nullptr, topic.c_str(), static_cast<int>(message.size()),
                                               message.data(), context.GetConnection().qos, false);
    if (result != MOSQ_ERR_SUCCESS) {
        const std::string reason = ErrorMessage(result);
        throw Exception(kSource, "unable to publish message on: " + BrokerText(context) + ". Reason: " + reason);
    }
    // True means the library accepted the message, not that the broker has received it.
    return true;
}

bool Client::Subscribe(Context& context, const std::string& topic)
{
    if (topic.empty()) {
        return false;
    }
    // The null argument discards the message id, so a caller cannot match the id passed to the
    // subscribe slot with this call. The broker may grant a lower QoS than the one asked for; the
    // slot receives what it granted.
    const int result = mosquitto_subscribe(context.GetMosquitto(), nullptr, topic.c_str(), context.GetConnection().qos);
    if (result != MOSQ_ERR_SUCCESS) {
        const std::string reason = ErrorMessage(result);
        throw Exception(
            kSource, "unable to subscribe on topic '" + topic + "' on: " + BrokerText(context) + ". Reason: " + reason);
    }
    return true;
}

bool Client::Unsubscribe(Context& context, const std::string& topic)
{
    if (topic.empty()) {
        return false;
    }
    // As in Subscribe, a missing client is left to the library to refuse, which ends in an
    // exception and not in false.
    const int result = mosquitto_unsubscribe(context.GetMosquitto(), nullptr, topic.c_str());
    if (result != MOSQ_ERR_SUCCESS) {
        const std::string reason = ErrorMessage(result);
        throw Exception(
            kSource, "unable to unsubscribe topic '" + topic + "' on: " + BrokerText(context) + ". Reason: " + reason);
    }
    return true;
}

}  // namespace Tarnweld::Transport::MQTT
