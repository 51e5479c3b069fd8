/*
 * Runs a Socket.IO session on one I/O thread. Incoming frames are decoded first as Engine.IO and
 * then as Socket.IO packets before they reach a handler; outgoing packets take the reverse way
 * through SendPacket and Send. The field state_ moves from CONNECTING to OPEN with the Engine.IO
 * OPEN packet, returns to IDLE when a session is lost, and a timer may start the next attempt from
 * there. The handle hdl_ marks the one current connection, and reports from others are ignored.
 * Listeners are called without a lock held and may change the state, so it is checked again after
 * calls that lead to further steps.
 */
#include "ClientImpl.h"

namespace Tarnweld {
namespace Transport {
namespace SocketIO {

namespace {

constexpr const char* kSource = "SocketIO";

// Quotes and escapes a text as a JSON string. The temporary value only refers to the characters of
// the text, which outlives it.
std::string JsonString(const std::string& text)
{
    rapidjson::Value value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    return ToJson(value);
}

}  // namespace

// Parses the text and throws the result away. Any JSON value passes, including a bare number or
// string, but an empty text is a parse error.
void ValidateJson(const std::string& text, const std::string& what)
{
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    if (document.HasParseError()) {
        // The text itself stays out of the message: it may carry a secret.
        throw Exception(kSource, what + " is not JSON");
    }
}

// Builds the array that an EVENT packet carries. The event "chat" with the arguments 1 and {"a":2}
// gives ["chat",1,{"a":2}]. The name is escaped here, but the arguments are inserted as they are,
// so they must have been validated before.
std::string EventPayload(const std::string& event, const std::vector<std::string>& jsonArguments)
{
    std::string payload = "[" + JsonString(event);
    for (const auto& argument : jsonArguments) {
        payload += "," + argument;
    }
    return payload + "]";
}

Client::Impl::Impl(const SOptions& options)
    : options_(options), logClient_(std::make_shared<Log::LogClientProxy>(kSource))
{
    // Both endpoints share one io context, so their callbacks and the timers run on the same
    // thread and the session fields need no lock among them.
    plain_.init_asio(&io_);
    tls_.init_asio(&io_);
    Wire(plain_);
    Wire(tls_);
    // Called for each TLS connection, so a changed CA path or host takes effect with the next one.
    tls_.set_tls_init_handler([this](websocketpp::connection_hdl) { return MakeTlsContext(); });
}

Client::Impl::~Impl() = default;

// Sets up the plain and the TLS endpoint alike; they are different types, hence the template. The
// callbacks carry the connection handle so that the handlers can tell an old connection from the
// current one.
template <typename Endpoint>
void Client::Impl::Wire(Endpoint& endpoint)
{
    endpoint.clear_access_channels(websocketpp::log::alevel::all);
    endpoint.clear_error_channels(websocketpp::log::elevel::all);
    endpoint.set_max_message_size(kMaxFrameSize);
    // A peer that does not answer our close frame is given up on quickly:
    // the loop (and a destructor waiting for it) waits for this.
    endpoint.set_close_handshake_timeout(kCloseHandshakeTimeoutMs);
    endpoint.set_open_handler([this](websocketpp::connection_hdl hdl) { OnSocketOpen(hdl); });
    // Capturing the endpoint by reference is valid because it is a member of this object, as are
    // the callbacks stored in it.
    endpoint.set_fail_handler([this, &endpoint](websocketpp::connection_hdl hdl) {
        std::string reason = "connection failed";
        auto connection = endpoint.get_con_from_hdl(hdl);
        if (connection) {
            reason = connection->get_ec().message();
            const auto transport = connection->get_transport_ec();
            // The transport error is added only when it says something the general error does not.
            if (transport && transport.message() != reason) {
                reason += " (" + transport.message() + ")";
            }
        }
        OnSocketFail(hdl, reason);
    });
    endpoint.set_close_handler([this](websocketpp::connection_hdl hdl) { OnSocketClose(hdl); });
    endpoint.set_message_handler([this](websocketpp::connection_hdl hdl, typename Endpoint::message_ptr message) {
        if (message->get_opcode() != websocketpp::frame::opcode::text) {
            Log("binary frame dropped: binary attachments are not supported", Log::LogLevel::WARN);
            return;
        }
        OnSocketMessage(hdl, message->get_payload());
    });
}

std::shared_ptr<SslContext> Client::Impl::MakeTlsContext()
{
    auto context = std::make_shared<SslContext>(SslContext::tls_client);
    context->set_options(SslContext::default_workarounds | SslContext::no_sslv2 | SslContext::no_sslv3);
    // Always verified: the certificate against the CA directory and the host
    // name of the URL. A failure fails the connection; there is no fallback.
    context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    // With an empty path no CA directory is added, and no default one is loaded in its place.
    if (!caPath_.empty()) {
        context->add_verify_path(caPath_);
    }
    asio::ssl::host_name_verification checkHost(url_.host);
    context->set_verify_callback([this, checkHost](bool preverified, asio::ssl::verify_context& verify) mutable {
        const bool accepted = checkHost(preverified, verify);
        // The callback can run for several certificates of a chain. Only the first failure is
        // kept, since that is the cause to report.
        if (!accepted && tlsFailure_.empty()) {
            const int error = X509_STORE_CTX_get_error(verify.native_handle());
            // If OpenSSL recorded an error, its text is used. A rejection with X509_V_OK means the
            // chain was accepted and the host name check refused the certificate.
            tlsFailure_ = error != X509_V_OK
                              ? std::string("certificate verification failed: ") + X509_verify_cert_error_string(error)
                              : "certificate does not match host '" + url_.host + "'";
        }
        return accepted;
    });
    return context;
}

void Client::Impl::Start()
{
    // Without the work guard run() would return as soon as no connection or timer is pending, and
    // the thread would end before the first Connect.
    work_.emplace(asio::make_work_guard(io_));
    // The thread keeps the object alive while it runs: a client destroyed
    // from one of its own handlers must not pull the loop from under itself.
    auto self = shared_from_this();
    thread_ = std::thread([self] {
        // An exception that escapes a callback leaves run(), so the loop enters it again and the
        // remaining work continues. A normal return means the work is finished and ends the
        // thread.
        for (;;) {
            try {
                self->io_.run();
                return;
            } catch (const std::exception& error) {
                self->Log(std::string("I/O thread: ") + error.what(), Log::LogLevel::ERROR);
            } catch (...) {
                self->Log("I/O thread: unknown exception", Log::LogLevel::ERROR);
            }
        }
    });
}

void Client::Impl::Shutdown()
{
    {
        // Listeners are removed first, so that the DoClose below finds nobody to notify while the
        // client is being destroyed.
        std::lock_guard<std::mutex> lock(listenersMutex_);
        openListener_ = nullptr;
        closeListener_ = nullptr;
        failListener_ = nullptr;
        reconnectListener_ = nullptr;
        attemptListener_ = nullptr;
        namespaceOpenListener_ = nullptr;
        namespaceCloseListener_ = nullptr;
        handlers_.clear();
        errorHandler_ = nullptr;
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Destroyed from one of its own handlers: close here and let the
        // loop end by itself once the close handshake is done.
        DoClose();
        work_.reset();
        thread_.detach();
        return;
    }
    // Shared with the posted task because the wait below can time out. The task may then run later
    // and still needs a promise to fulfil.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    Post([this, closed] {
        DoClose();
        closed->set_value();
    });
    done.wait_for(std::chrono::seconds(2));
    work_.reset();
    // A close handshake with a silent peer would keep the loop busy until
    // its own time-out; the session is over, so stop waiting for it.
    if (thread_.joinable()) {
        // A thread join has no time limit, so it runs in a helper whose future can be waited on.
        // After two seconds io_.stop() makes run() return once the current callback is done, and
        // the final wait makes sure the thread has ended.
        auto finished = std::async(std::launch::async, [this] { thread_.join(); });
        if (finished.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            io_.stop();
        }
        finished.wait();
    }
}

void Client::Impl::Log(const std::string& message, Log::LogLevel::ELogLevel level)
{
    std::shared_ptr<Log::ILogClient> logClient;
    {
        // Only the pointer is copied under the lock. The log client is called without it, so it
        // can be slow or be replaced meanwhile without blocking others.
        std::lock_guard<std::mutex> lock(logMutex_);
        logClient = logClient_;
    }
    if (!logClient) {
        return;
    }
    try {
        logClient->Log(message, level);
    } catch (const std::exception&) {
        // Nowhere left to report a failing log client.
    }
}

// Calls one listener, chosen by a pointer to its member. The copy is made under the lock and
// called after its release, so a listener can replace or clear listeners without a deadlock.
// Exceptions are logged here and do not reach the calling code.
template <typename Listener, typename... Arguments>
void Client::Impl::Notify(Listener Impl::*listener, Arguments... arguments)
{
    Listener copy;
    {
        std::lock_guard<std::mutex> lock(listenersMutex_);
        copy = this->*listener;
    }
    if (!copy) {
        return;
    }
    try {
        copy(arguments...);
    } catch (const std::exception& error) {
        Log(std::string("listener threw: ") + error.what(), Log::LogLevel::ERROR);
    } catch (...) {
        Log("listener threw an unknown exception", Log::LogLevel::ERROR);
    }
}

// Weak handles have no equality operator, so two count as the same when neither orders before the
// other. With hdl_ reset no connection is current, which is how late callbacks of an abandoned one
// are filtered out.
bool Client::Impl::IsCurrent(websocketpp::connection_hdl hdl) const
{
    return !hdl_.expired() && !hdl_.owner_before(hdl) && !hdl.owner_before(hdl_);
}

void Client::Impl::DoConnect(const SUrl& url, const std::string& authJson)
{
    // DoClose also empties the emit queue. It is skipped when no connection exists, so events
    // emitted before the first Connect stay queued until the namespace is joined.
    if (state_ == EState::OPEN || state_ == EState::CONNECTING) {
        DoClose();
    }
    // A reconnection still pending for the previous URL must not fire after the new one is set.
    CancelTimers();
    url_ = url;
    authJson_ = authJson;
    // Must come after DoClose, which sets this flag; otherwise a failure of the new connection
    // would not be retried.
    closedByUser_ = false;
    attempts_ = 0;
    StartConnection();
}

void Client::Impl::StartConnection()
{
    unsigned connectTimeoutMs = 0;
    {
        // The settings are copied once per connection, so changes made later wait for the next
        // attempt.
        std::lock_guard<std::mutex> lock(settingsMutex_);
        nsp_ = options_.nsp.empty() ? "/" : options_.nsp;
        caPath_ = options_.caPath;
        connectTimeoutMs = options_.connectTimeoutMs;
    }
    secure_ = url_.secure;
    // A certificate failure of an earlier attempt must not be reported as the cause of this one.
    tlsFailure_.clear();
    websocketpp::lib::error_code error;
    if (secure_) {
        auto connection = tls_.get_connection(url_.webSocketUrl, error);
        if (!error) {
            // Stored before connect, so that the first callback already finds its handle to be the
            // current one.
            hdl_ = connection->get_handle();
            tls_.connect(connection);
        }
    } else {
        auto connection = plain_.get_connection(url_.webSocketUrl, error);
        if (!error) {
            hdl_ = connection->get_handle();
            plain_.connect(connection);
        }
    }
    if (error) {
        hdl_.reset();
        // Set before the call, because ConnectFailed plans a reconnection only in the IDLE state.
        state_ = EState::IDLE;
        ConnectFailed(error.message());
        return;
    }
    state_ = EState::CONNECTING;
    // The limit covers the whole way to a usable session, not only the TCP connection: on success
    // it is OnEngineOpen that cancels the timer.
    connectTimer_.expires_after(std::chrono::milliseconds(connectTimeoutMs));
    connectTimer_.async_wait([this, connectTimeoutMs](const asio::error_code& cancelled) {
        if (!cancelled && state_ == EState::CONNECTING) {
            CloseTransport(websocketpp::close::status::going_away, "connect timeout");
            ConnectFailed("no Engine.IO session within " + std::to_string(connectTimeoutMs) + " ms");
        }
    });
}

void Client::Impl::OnSocketOpen(websocketpp::connection_hdl hdl)
{
    // The session counts as open only with the Engine.IO OPEN packet.
    (void)hdl;
}

void Client::Impl::OnSocketFail(websocketpp::connection_hdl hdl, const std::string& reason)
{
    if (!IsCurrent(hdl)) {
        return;
    }
    hdl_.reset();
    // The stored certificate failure is more precise than the general error of the library, so it
    // comes first and the other follows in brackets.
    const std::string why = tlsFailure_.empty() ? reason : tlsFailure_ + " (" + reason + ")";
    if (state_ == EState::OPEN) {
        ConnectionLost(ECloseReason::DROPPED, why);
    } else {
        state_ = EState::IDLE;
        ConnectFailed(why);
    }
}

void Client::Impl::OnSocketClose(websocketpp::connection_hdl hdl)
{
    if (!IsCurrent(hdl)) {
        return;
    }
    hdl_.reset();
    // Only an open or a starting connection has something to report. In the other states the
    // handle is cleared and nothing more happens.
    if (state_ == EState::OPEN) {
        ConnectionLost(ECloseReason::DROPPED, "connection closed by the server");
    } else if (state_ == EState::CONNECTING) {
        state_ = EState::IDLE;
        ConnectFailed("connection closed before the Engine.IO session opened");
    }
}

void Client::Impl::OnSocketMessage(websocketpp::connection_hdl hdl, const std::string& text)
{
    if (!IsCurrent(hdl)) {
        return;
    }
    SEnginePacket packet;
    try {
        // Text that cannot be decoded costs only this one frame; the session goes on.
        packet = DecodeEnginePacket(text);
    } catch (const Exception& error) {
        Log(std::string("bad frame dropped: ") + error.what(), Log::LogLevel::ERROR);
        return;
    }
    switch (packet.type) {
    case EEngineType::OPEN:
        // An OPEN packet repeated within a session is ignored, so it cannot restart the handshake.
        if (state_ == EState::CONNECTING) {
            OnEngineOpen(packet.data);
        }
        break;
    case EEngineType::PING:
        // The answer carries the data of the ping back, and each ping starts the silence timer
        // afresh.
        Send(EncodeEnginePacket({EEngineType::PONG, packet.data}));
        ArmPingWatchdog();
        break;
    case EEngineType::CLOSE:
        // Reported as DROPPED, so the client tries to reconnect, unlike after a Socket.IO
        // DISCONNECT.
        ConnectionLost(ECloseReason::DROPPED, "the server closed the session");
        break;
    case EEngineType::MESSAGE:
        OnPacket(packet.data);
        break;
    default:
        break;
    }
}

void Client::Impl::OnEngineOpen(const std::string& data)
{
    rapidjson::Document open;
    open.Parse(data.c_str(), data.size());
    // The defaults are set first and replaced only by unsigned integers. A missing, negative or
    // fractional value therefore leaves its default in force, and values of an earlier session do
    // not carry over.
    pingIntervalMs_ = kDefaultPingIntervalMs;
    pingTimeoutMs_ = kDefaultPingTimeoutMs;
    if (!open.HasParseError() && open.IsObject()) {
        if (open.HasMember("pingInterval") && open["pingInterval"].IsUint()) {
            pingIntervalMs_ = open["pingInterval"].GetUint();
        }
        if (open.HasMember("pingTimeout") && open["pingTimeout"].IsUint()) {
            pingTimeoutMs_ = open["pingTimeout"].GetUint();
        }
    } else {
        Log("Engine.IO OPEN packet without a JSON object; default ping times assumed", Log::LogLevel::WARN);
    }
    connectTimer_.cancel();
    state_ = EState::OPEN;
    // The count covers attempts in a row, so after a successful session the delays start again
    // from the shortest.
    attempts_ = 0;
    opened_ = true;
    ArmPingWatchdog();
    Notify(&Impl::openListener_);
    if (state_ != EState::OPEN) {
        return;  // a listener closed it
    }
    // The protocol requires the client to ask for its namespace, even for "/". The namespace
    // counts as joined only when the server answers with its own CONNECT, which OnPacket handles.
    SPacket connect;
    connect.type = EPacketType::CONNECT;
    connect.nsp = nsp_;
    connect.payload = authJson_;
    SendPacket(connect);
}

void Client::Impl::OnPacket(const std::string& text)
{
    SPacket packet;
    try {
        packet = DecodePacket(text);
    } catch (const Exception& error) {
        Log(std::string("bad packet dropped: ") + error.what(), Log::LogLevel::ERROR);
        return;
    }
    // The client joins a single namespace, so packets for another one have no handler here.
    if (packet.nsp != nsp_) {
        Log("packet for namespace '" + packet.nsp + "' dropped", Log::LogLevel::DEBUG);
        return;
    }
    switch (packet.type) {
    case EPacketType::CONNECT: {
        // The exchange tells a first CONNECT from a repeated one, so the listener is notified and
        // the queue sent only once per join.
        const bool already = connected_.exchange(true);
        if (!already) {
            Notify(&Impl::namespaceOpenListener_, nsp_);
            // Waiting emits go out oldest first, after the listener has run. Each is taken off the
            // queue before it is sent, and connected_ is read again each time.
            while (connected_ && !queued_.empty()) {
                auto emit = std::move(queued_.front());
                queued_.pop_front();
                DoEmit(emit.first, std::move(emit.second));
            }
        }
        break;
    }
    case EPacketType::DISCONNECT:
        // The server ended the session on purpose: no reconnection.
        closedByUser_ = true;
        // Clearing the flag here keeps ConnectionLost from notifying the namespace listener a
        // second time.
        if (connected_.exchange(false)) {
            Notify(&Impl::namespaceCloseListener_, nsp_);
        }
        ConnectionLost(ECloseReason::NORMAL, "the server left the namespace");
        break;
    case EPacketType::EVENT:
        OnEvent(packet);
        break;
    case EPacketType::ACK:
        OnAck(packet);
        break;
    // A refusal does not end the connection and starts no reconnection. Emits already queued keep
    // waiting.
    case EPacketType::CONNECT_ERROR: {
        rapidjson::Document payload;
        payload.Parse(packet.payload.c_str(), packet.payload.size());
        TErrorHandler handler;
        {
            std::lock_guard<std::mutex> lock(listenersMutex_);
            handler = errorHandler_;
        }
        if (handler) {
            try {
                handler(payload);
            } catch (const std::exception& error) {
                Log(std::string("error handler threw: ") + error.what(), Log::LogLevel::ERROR);
            }
        } else {
            Log("namespace refused: " + packet.payload, Log::LogLevel::ERROR);
        }
        break;
    }
    case EPacketType::BINARY_EVENT:
    case EPacketType::BINARY_ACK:
        Log("binary packet dropped: binary attachments are not supported", Log::LogLevel::WARN);
        break;
    }
}

void Client::Impl::OnEvent(const SPacket& packet)
{
    rapidjson::Document payload;
    payload.Parse(packet.payload.c_str(), packet.payload.size());
    // Indexing without a check relies on DecodePacket accepting an EVENT only with a non-empty
    // array.
    const rapidjson::Value& nameValue = payload[0];
    // A numeric name becomes its JSON text, so event 7 reaches the handler registered as "7".
    const std::string name =
        nameValue.IsString() ? std::string(nameValue.GetString(), nameValue.GetStringLength()) : ToJson(nameValue);
    // PushBack moves the elements out of the payload: ["chat",1,2] gives the arguments [1,2].
    // Their memory belongs to the allocator of the payload, so it must stay alive as long as this
    // value is used.
    rapidjson::Value arguments(rapidjson::kArrayType);
    for (rapidjson::SizeType i = 1; i < payload.Size(); ++i) {
        arguments.PushBack(payload[i], payload.GetAllocator());
    }

    std::function<void(const std::vector<std::string>&)> ack;
    if (packet.ackId) {
        // The application may keep the function longer than the client lives. A weak pointer lets
        // a late answer do nothing instead of keeping the client alive.
        std::weak_ptr<Impl> weak = weak_from_this();
        const std::uint64_t id = *packet.ackId;
        const std::string nsp = nsp_;
        // Copies of the function share this flag, so the first answer wins whichever copy gives
        // it.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        ack = [weak, id, nsp, answered](const std::vector<std::string>& jsonArguments) {
            // Validation comes before the flag is set. A bad argument throws and leaves the
            // acknowledgement open for a corrected second call.
            for (const auto& argument : jsonArguments) {
                ValidateJson(argument, "acknowledgement argument");
            }
            auto self = weak.lock();
            if (!self || answered->exchange(true)) {
                return;
            }
            std::string payloadText = "[";
            for (std::size_t i = 0; i < jsonArguments.size(); ++i) {
                payloadText += (i == 0 ? "" : ",") + jsonArguments[i];
            }
            payloadText += "]";
            Impl* impl = self.get();
            // The answer may be given on any thread, while sending belongs to the I/O thread.
            self->Post([impl, id, nsp, payloadText] {
                SPacket answer;
                answer.type = EPacketType::ACK;
                answer.nsp = nsp;
                answer.ackId = id;
                answer.payload = payloadText;
                impl->SendPacket(answer);
            });
        };
    }

    TEventHandler handler;
    {
        std::lock_guard<std::mutex> lock(listenersMutex_);
        auto found = handlers_.find(name);
        if (found != handlers_.end()) {
            // Copied so that the handler runs without the lock and can register or remove
            // handlers, itself included.
            handler = found->second;
        }
    }
    if (!handler) {
        Log("no handler for event '" + name + "'", Log::LogLevel::DEBUG);
        return;
    }
    try {
        handler(Event(name, arguments, ack));
    } catch (const std::exception& error) {
        Log("handler of event '" + name + "' threw: " + error.what(), Log::LogLevel::ERROR);
    } catch (...) {
        Log("handler of event '" + name + "' threw an unknown exception", Log::LogLevel::ERROR);
    }
}

void Client::Impl::OnAck(const SPacket& packet)
{
    if (!packet.ackId) {
        Log("acknowledgement without an id dropped", Log::LogLevel::WARN);
        return;
    }
    auto found = acks_.find(*packet.ackId);
    if (found == acks_.end()) {
        Log("acknowledgement " + std::to_string(*packet.ackId) + " matches no emit", Log::LogLevel::WARN);
        return;
    }
    // The handler is taken out before it is called, so a repeated acknowledgement finds nothing,
    // and an emit made by the handler can change the map freely.
    TAckHandler handler = std::move(found->second);
    acks_.erase(found);
    rapidjson::Document payload;
    payload.Parse(packet.payload.c_str(), packet.payload.size());
    try {
        handler(payload);
    } catch (const std::exception& error) {
        Log(std::string("acknowledgement handler threw: ") + error.what(), Log::LogLevel::ERROR);
    }
}

void Client::Impl::DoEmit(const std::string& payload, TAckHandler ack)
{
    // Until the namespace is joined the event waits together with its handler. Its acknowledgement
    // id is assigned only when it is really sent.
    if (!connected_ || state_ != EState::OPEN) {
        if (queued_.size() >= kMaxQueuedEmits) {
            queued_.pop_front();
            Log("emit queue full: the oldest waiting emit was dropped", Log::LogLevel::WARN);
        }
        queued_.emplace_back(payload, std::move(ack));
        return;
    }
    SPacket packet;
    packet.type = EPacketType::EVENT;
    packet.nsp = nsp_;
    packet.payload = payload;
    if (ack) {
        const std::uint64_t id = nextAckId_;
        // Ids stay within the range that the decoder accepts: after kMaxAckId the next one is 0.
        nextAckId_ = nextAckId_ >= kMaxAckId ? 0 : nextAckId_ + 1;
        acks_[id] = std::move(ack);
        packet.ackId = id;
    }
    SendPacket(packet);
}

void Client::Impl::Send(const std::string& text)
{
    // Without a live connection the text is dropped silently. A failed send is only logged, so
    // callers learn of a loss through the connection callbacks.
    if (hdl_.expired()) {
        return;
    }
    websocketpp::lib::error_code error;
    if (secure_) {
        tls_.send(hdl_, text, websocketpp::frame::opcode::text, error);
    } else {
        plain_.send(hdl_, text, websocketpp::frame::opcode::text, error);
    }
    if (error) {
        Log("send failed: " + error.message(), Log::LogLevel::WARN);
    }
}

// Wraps the packet in an Engine.IO MESSAGE. An EVENT on "/" with the payload ["hi"] travels as
// 42["hi"]: 4 for MESSAGE, 2 for EVENT.
void Client::Impl::SendPacket(const SPacket& packet)
{
    Send(EncodeEnginePacket({EEngineType::MESSAGE, EncodePacket(packet)}));
}

void Client::Impl::CloseTransport(websocketpp::close::status::value code, const std::string& reason)
{
    if (hdl_.expired()) {
        hdl_.reset();
        return;
    }
    // The error is not examined, because the connection is given up whether or not the close frame
    // could be sent.
    websocketpp::lib::error_code error;
    if (secure_) {
        tls_.close(hdl_, code, reason, error);
    } else {
        plain_.close(hdl_, code, reason, error);
    }
    // Whatever the old connection reports from now on is no longer ours.
    hdl_.reset();
}

void Client::Impl::ArmPingWatchdog()
{
    // The server pings every pingInterval; silence for pingInterval +
    // pingTimeout means it is gone, even if TCP has not noticed yet.
    pingTimer_.expires_after(std::chrono::milliseconds(pingIntervalMs_) + std::chrono::milliseconds(pingTimeoutMs_));
    // Setting a new expiry cancels the previous wait, whose callback then sees the error and does
    // nothing. With an interval of 25000 ms and a timeout of 20000 ms the session is given up
    // after 45 seconds without a ping.
    pingTimer_.async_wait([this](const asio::error_code& cancelled) {
        if (!cancelled && state_ == EState::OPEN) {
            ConnectionLost(ECloseReason::DROPPED, "ping timeout");
        }
    });
}

// Ends an open session once, whatever noticed the loss. The state changes before the listeners
// run, so a second report finds it no longer OPEN and returns.
void Client::Impl::ConnectionLost(ECloseReason reason, const std::string& why)
{
    if (state_ != EState::OPEN) {
        return;
    }
    pingTimer_.cancel();
    CloseTransport(
        reason == ECloseReason::NORMAL ? websocketpp::close::status::normal : websocketpp::close::status::going_away,
        why);
    state_ = EState::IDLE;
    opened_ = false;
    // Handlers waiting for an acknowledgement are discarded without being called, since the ids
    // belong to the lost session. Queued emits are kept for the next one.
    acks_.clear();
    if (connected_.exchange(false)) {
        Notify(&Impl::namespaceCloseListener_, nsp_);
    }
    if (reason == ECloseReason::DROPPED) {
        Log("connection to " + url_.webSocketUrl + " dropped: " + why, Log::LogLevel::WARN);
    }
    Notify(&Impl::closeListener_, reason);
    // Checked again after the listeners, which may have closed the client or started another
    // connection.
    if (reason == ECloseReason::DROPPED && !closedByUser_ && state_ == EState::IDLE) {
        ScheduleReconnect();
    }
}

void Client::Impl::ConnectFailed(const std::string& reason)
{
    connectTimer_.cancel();
    opened_ = false;
    // The listener hears of the failure before a reconnection is planned, so it can still prevent
    // one by closing the client.
    Notify(&Impl::failListener_, reason);
    if (!closedByUser_ && state_ == EState::IDLE) {
        ScheduleReconnect();
    }
}

unsigned Client::Impl::ReconnectDelay(unsigned attempt)
{
    unsigned delayMs = 0;
    unsigned delayMaxMs = 0;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        delayMs = options_.reconnectDelayMs;
        // A maximum below the basic delay is raised to it, so the two limits cannot contradict
        // each other.
        delayMaxMs = std::max(options_.reconnectDelayMaxMs, delayMs);
    }
    // With a delay of 1000 and a maximum of 5000, attempt 1 waits 1000 to 1500 ms, attempt 2 waits
    // 2000 to 3000, attempt 3 waits 4000 to 5000, and later ones exactly 5000. Doubling stops once
    // the maximum is reached, and the double type keeps it from overflowing.
    double base = delayMs;
    for (unsigned i = 1; i < attempt && base < delayMaxMs; ++i) {
        base *= 2;
    }
    std::uniform_real_distribution<double> jitter(0.0, 0.5);
    const double delay = base * (1.0 + jitter(random_));
    return static_cast<unsigned>(std::min<double>(std::max<double>(delay, delayMs), delayMaxMs));
}

void Client::Impl::ScheduleReconnect()
{
    unsigned maxAttempts = 0;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        maxAttempts = options_.reconnectAttempts;
    }
    // With a maximum of 3 the attempts 1 to 3 are planned, and the next call gives up with an
    // error. A maximum of 0 means reconnection is off, so the state becomes CLOSED without a
    // message.
    if (attempts_ >= maxAttempts) {
        if (maxAttempts > 0) {
            Log("reconnection given up after " + std::to_string(attempts_) + " attempts", Log::LogLevel::ERROR);
        }
        state_ = EState::CLOSED;
        return;
    }
    ++attempts_;
    const unsigned attempt = attempts_;
    const unsigned delay = ReconnectDelay(attempt);
    Notify(&Impl::reconnectListener_, attempt, delay);
    reconnectTimer_.expires_after(std::chrono::milliseconds(delay));
    reconnectTimer_.async_wait([this, attempt](const asio::error_code& cancelled) {
        // The client may have been closed or connected elsewhere while the timer ran, and the
        // listener called next can do the same, hence the second check before StartConnection.
        if (cancelled || closedByUser_ || state_ != EState::IDLE) {
            return;
        }
        Notify(&Impl::attemptListener_, attempt);
        if (!closedByUser_ && state_ == EState::IDLE) {
            StartConnection();
        }
    });
}

void Client::Impl::CancelTimers()
{
    // Cancelled waits still run their callbacks, but with an error code that makes them return at
    // once.
    reconnectTimer_.cancel();
    pingTimer_.cancel();
    connectTimer_.cancel();
}

void Client::Impl::DoClose()
{
    // Set before anything else, so that nothing triggered by closing plans a reconnection.
    closedByUser_ = true;
    CancelTimers();
    queued_.clear();
    if (state_ == EState::OPEN) {
        if (connected_) {
            SPacket leave;
            leave.type = EPacketType::DISCONNECT;
            leave.nsp = nsp_;
            // The DISCONNECT packet must go out before CloseTransport, which gives up the handle
            // needed for sending.
            SendPacket(leave);
        }
        CloseTransport(websocketpp::close::status::normal, "client closed");
        // The state is final before the listeners run, so one that asks for the status already
        // sees a closed client.
        state_ = EState::CLOSED;
        opened_ = false;
        acks_.clear();
        if (connected_.exchange(false)) {
            Notify(&Impl::namespaceCloseListener_, nsp_);
        }
        Notify(&Impl::closeListener_, ECloseReason::NORMAL);
        return;
    }
    if (state_ == EState::CONNECTING) {
        CloseTransport(websocketpp::close::status::normal, "client closed");
    }
    // No session was open on this path, so neither the close nor the fail listener is called.
    state_ = EState::CLOSED;
    opened_ = false;
}

}  // namespace SocketIO
}  // namespace Transport
}  // namespace Tarnweld
