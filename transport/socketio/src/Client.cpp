/*
 * Forwards the public client interface to a shared Impl. Settings, listeners and the log client
 * are written directly into its fields, each group under its own mutex, while connecting, emitting
 * and closing are posted to the I/O thread. Input is checked before it is posted, so a bad URL or
 * bad JSON throws in the caller's thread and leaves the connection as it was.
 */
#include "tarnweld/transport/socketio/Client.h"

#include "ClientImpl.h"
#include "ServiceUrl.h"
#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace Transport {
namespace SocketIO {

namespace {
constexpr const char* kSource = "SocketIO";
}  // namespace

Client::Client() : Client(SOptions()) {}

Client::Client(const SOptions& options) : impl_(std::make_shared<Impl>(options))
{
    // Kept out of the Impl constructor because Start calls shared_from_this, which works only once
    // a shared_ptr owns the object.
    impl_->Start();
}

Client::~Client()
{
    impl_->Shutdown();
}

void Client::SetReconnectAttempts(unsigned attempts)
{
    // The I/O thread copies the options under this mutex when it starts a connection or plans a
    // reconnection, so a change leaves the running connection alone.
    std::lock_guard<std::mutex> lock(impl_->settingsMutex_);
    impl_->options_.reconnectAttempts = attempts;
}

void Client::SetReconnectDelay(unsigned ms)
{
    std::lock_guard<std::mutex> lock(impl_->settingsMutex_);
    impl_->options_.reconnectDelayMs = ms;
}

void Client::SetReconnectDelayMax(unsigned ms)
{
    std::lock_guard<std::mutex> lock(impl_->settingsMutex_);
    impl_->options_.reconnectDelayMaxMs = ms;
}

void Client::SetCaPath(const std::string& caPath)
{
    std::lock_guard<std::mutex> lock(impl_->settingsMutex_);
    impl_->options_.caPath = caPath;
}

void Client::SetLogClient(std::shared_ptr<Log::ILogClient> logClient)
{
    std::lock_guard<std::mutex> lock(impl_->logMutex_);
    impl_->logClient_ = std::move(logClient);
}

// Generates one setter per listener. A new listener replaces the old one, and an empty function
// switches the notification off.
#define TARNWELD_SIO_SETTER(Name, Member, Type)                   \
    void Client::Name(Type listener)                              \
    {                                                             \
        std::lock_guard<std::mutex> lock(impl_->listenersMutex_); \
        impl_->Member = std::move(listener);                      \
    }

TARNWELD_SIO_SETTER(SetOpenListener, openListener_, TListener)
TARNWELD_SIO_SETTER(SetCloseListener, closeListener_, TCloseListener)
TARNWELD_SIO_SETTER(SetFailListener, failListener_, TFailListener)
TARNWELD_SIO_SETTER(SetReconnectScheduledListener, reconnectListener_, TReconnectListener)
TARNWELD_SIO_SETTER(SetReconnectAttemptListener, attemptListener_, TAttemptListener)
TARNWELD_SIO_SETTER(SetNamespaceOpenListener, namespaceOpenListener_, TNamespaceListener)
TARNWELD_SIO_SETTER(SetNamespaceCloseListener, namespaceCloseListener_, TNamespaceListener)
TARNWELD_SIO_SETTER(OnError, errorHandler_, TErrorHandler)

#undef TARNWELD_SIO_SETTER

void Client::ClearListeners()
{
    // Event handlers and the error handler are not touched here; OffAll and OffError remove those.
    std::lock_guard<std::mutex> lock(impl_->listenersMutex_);
    impl_->openListener_ = nullptr;
    impl_->closeListener_ = nullptr;
    impl_->failListener_ = nullptr;
    impl_->reconnectListener_ = nullptr;
    impl_->attemptListener_ = nullptr;
    impl_->namespaceOpenListener_ = nullptr;
    impl_->namespaceCloseListener_ = nullptr;
}

void Client::On(const std::string& event, TEventHandler handler)
{
    std::lock_guard<std::mutex> lock(impl_->listenersMutex_);
    // There is one handler per event name, so a second registration replaces the first.
    impl_->handlers_[event] = std::move(handler);
}

void Client::Off(const std::string& event)
{
    std::lock_guard<std::mutex> lock(impl_->listenersMutex_);
    impl_->handlers_.erase(event);
}

void Client::OffAll()
{
    std::lock_guard<std::mutex> lock(impl_->listenersMutex_);
    impl_->handlers_.clear();
}

void Client::OffError()
{
    std::lock_guard<std::mutex> lock(impl_->listenersMutex_);
    impl_->errorHandler_ = nullptr;
}

void Client::Connect(const std::string& url, const std::string& authJson)
{
    // Parsed first, so an unsupported URL throws before a running connection is closed.
    const SUrl parsed = ParseServiceUrl(url);
    if (!authJson.empty()) {
        rapidjson::Document auth;
        auth.Parse(authJson.c_str(), authJson.size());
        if (auth.HasParseError() || !auth.IsObject()) {
            throw Exception(kSource, "auth is not a JSON object");
        }
    }
    // A raw pointer is enough, because the I/O thread holds its own shared_ptr to the Impl while
    // its loop runs the posted tasks.
    Impl* impl = impl_.get();
    impl_->Post([impl, parsed, authJson] { impl->DoConnect(parsed, authJson); });
}

void Client::Emit(const std::string& event, const std::vector<std::string>& jsonArguments, TAckHandler ack)
{
    // EventPayload joins the argument texts unchecked, so one invalid argument would spoil the
    // whole packet.
    for (const auto& argument : jsonArguments) {
        ValidateJson(argument, "argument of '" + event + "'");
    }
    Impl* impl = impl_.get();
    std::string payload = EventPayload(event, jsonArguments);
    impl_->Post([impl, payload, ack] { impl->DoEmit(payload, ack); });
}

void Client::Close()
{
    Impl* impl = impl_.get();
    impl_->Post([impl] { impl->DoClose(); });
}

bool Client::Opened() const
{
    return impl_->opened_;
}

bool Client::Connected() const
{
    return impl_->connected_;
}

std::string Client::WebSocketUrl(const std::string& serviceUrl)
{
    return ParseServiceUrl(serviceUrl).webSocketUrl;
}

}  // namespace SocketIO
}  // namespace Transport
}  // namespace Tarnweld
