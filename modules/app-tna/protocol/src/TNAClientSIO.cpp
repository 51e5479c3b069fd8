/*
 * Keeps one Socket.IO client object, sends the gateway's events through it and turns what comes
 * back into calls of the handler methods. Connect() makes the client, registers the callbacks and
 * only then opens the connection; Disconnect() and ShutdownClient() take it down again.
 * clientMutex_ guards the pointer and the settings, and users work on a shared_ptr copy outside
 * the lock. The two atomic flags follow the namespace connection and the service's authorization
 * messages, and can be read from any thread.
 */
#include "tarnweld/tna/TNAClientSIO.h"

#include <chrono>
#include <thread>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/LogClientProxy.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

using Transport::SocketIO::Client;
using Transport::SocketIO::ECloseReason;
using Transport::SocketIO::Event;

namespace {

constexpr const char* kSource = "TNAClientSIO";

// The kind number of a message argument in error texts: RapidJSON's type
// (0 null, 1 false, 2 true, 3 object, 4 array, 5 string, 6 number).
std::string KindNumber(const rapidjson::Value& value)
{
    return std::to_string(static_cast<int>(value.GetType()));
}

// The writer escapes quotes and control characters, so the value may hold any of them: key "token"
// with value a"b gives {"token":"a\"b"}.
std::string JsonObject(const char* key, const std::string& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key(key);
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    writer.EndObject();
    return buffer.GetString();
}

// The value must be a JSON object, which callers check first, as HasMember() is not defined for
// other kinds. A missing member and one that is not a string both give an empty string.
std::string StringMember(const rapidjson::Value& object, const char* name)
{
    if (object.HasMember(name) && object[name].IsString()) {
        return std::string(object[name].GetString(), object[name].GetStringLength());
    }
    return std::string();
}

}  // namespace

TNAClientSIO::TNAClientSIO() : logClient_(std::make_shared<Log::LogClientProxy>(kSource)) {}

TNAClientSIO::~TNAClientSIO()
{
    // Does nothing more to the client if a derived class has already shut it down, since client_
    // is then empty.
    ShutdownClient();
}

void TNAClientSIO::SetBaseUrl(const std::string& url)
{
    std::lock_guard<std::mutex> lock(clientMutex_);
    url_ = url;
}

void TNAClientSIO::SetSIOCaPath(const std::string& caPath)
{
    std::lock_guard<std::mutex> lock(clientMutex_);
    caPath_ = caPath;
}

void TNAClientSIO::SetSIOLogClient(std::shared_ptr<Log::ILogClient> logClient)
{
    std::lock_guard<std::mutex> lock(logMutex_);
    logClient_ = std::move(logClient);
}

void TNAClientSIO::LogError(const std::string& message)
{
    std::shared_ptr<Log::ILogClient> logClient;
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        logClient = logClient_;
    }
    if (logClient) {
        logClient->Log(message, Log::LogLevel::ERROR);
    }
}

void TNAClientSIO::Connect()
{
    std::shared_ptr<Client> old;
    std::shared_ptr<Client> client;
    std::string url;
    {
        // The old client is only moved out under the lock and is destroyed after it. Its thread
        // may be in the fail listener, which takes clientMutex_, and waiting for that thread with
        // the mutex held would block both.
        std::lock_guard<std::mutex> lock(clientMutex_);
        old = std::move(client_);
        Client::SOptions options;
        options.reconnectAttempts = kReconnectAttempts;
        options.reconnectDelayMs = kReconnectDelayMs;
        options.reconnectDelayMaxMs = kReconnectDelayMaxMs;
        // The CA path and the URL are read here, so a change made by the setters counts from the
        // next Connect().
        options.caPath = caPath_;
        client = std::make_shared<Client>(options);
        url = url_;
        client_ = client;
    }
    old.reset();  // closes the earlier connection and ends its thread
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        client->SetLogClient(logClient_);
    }
    // Callbacks are registered before the connection opens, so that no early event is missed.
    SetupListeners(*client);
    SetupEventsCallbacks(*client);
    try {
        client->Connect(url);
    } catch (const Exception& error) {
        LogError("Socket.IO connection to '" + url + "' failed: " + error.what());
        connected_ = false;
        // This OnFail() runs on the thread that called Connect(), not on the client's. The client
        // object stays in client_ until the next Connect() or a shutdown.
        OnFail();
    }
}

// Blocks the caller for the whole pause, even if the connection was not open; without a client
// object it returns at once.
void TNAClientSIO::Disconnect()
{
    std::shared_ptr<Client> client = CurrentClient();
    if (!client) {
        return;
    }
    // Set before closing, so that the close does not lead to a new connection attempt.
    client->SetReconnectAttempts(0);
    if (client->Opened()) {
        client->OffAll();
        client->OffError();
        client->ClearListeners();
        client->Close();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kDisconnectPauseMs));
    ShutdownClient();
}

// Can be called repeatedly: the pointer is moved out under the lock, so a second call, or one on
// another thread, finds it empty.
void TNAClientSIO::ShutdownClient()
{
    std::shared_ptr<Client> client;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        client = std::move(client_);
    }
    if (client) {
        // The callbacks capture this object. An Emit() on another thread may still hold the client
        // and keep it alive past the reset below, so they are removed first.
        client->ClearListeners();
        client->OffAll();
        client->OffError();
    }
    client.reset();
    connected_ = false;
}

std::shared_ptr<Client> TNAClientSIO::CurrentClient()
{
    std::lock_guard<std::mutex> lock(clientMutex_);
    return client_;
}

void TNAClientSIO::Emit(const std::string& event, const std::vector<std::string>& arguments)
{
    // The copy keeps the client alive during the call even if another thread shuts it down, and
    // the mutex is not held while sending. Without a client object the event is logged and lost,
    // not queued.
    std::shared_ptr<Client> client = CurrentClient();
    if (!client) {
        LogError("Socket.IO event '" + event + "' not sent: not connected.");
        return;
    }
    client->Emit(event, arguments);
}

void TNAClientSIO::Authorize(const std::string& token)
{
    Emit("authorize", {JsonObject("token", token)});
}

// Sends only the tag identifier; the punch's timestamp is not part of this event.
void TNAClientSIO::TagScan(const TagPunch& punch)
{
    Emit("tag.scan", {JsonObject("tagId", punch.GetTagId())});
}

void TNAClientSIO::Restarting()
{
    Emit("restarting", {});
}

void TNAClientSIO::SetupListeners(Client& client)
{
    // An open transport does not yet count as connected: connected_ turns true only when the
    // namespace opens.
    client.SetOpenListener([this] { OnConnectionEstablished(); });
    client.SetCloseListener([this](ECloseReason reason) {
        // The flag is cleared before the handler is called, so IsConnected() already gives false
        // inside it. NORMAL is reported as closed, and every other reason as dropped.
        connected_ = false;
        if (reason == ECloseReason::NORMAL) {
            OnConnectionClosed();
        } else {
            OnConnectionDropped();
        }
    });
    client.SetReconnectScheduledListener([this](unsigned, unsigned) { OnReconnectScheduled(); });
    client.SetReconnectAttemptListener([this](unsigned) { OnReconnectAttempt(); });
    client.SetFailListener([this](const std::string& reason) {
        connected_ = false;
        std::string url;
        {
            std::lock_guard<std::mutex> lock(clientMutex_);
            url = url_;
        }
        LogError("Socket.IO connection to '" + url + "' failed: " + reason);
        OnFail();
    });
    client.SetNamespaceOpenListener([this](const std::string&) {
        connected_ = true;
        OnConnected();
    });
    client.SetNamespaceCloseListener([this](const std::string&) {
        connected_ = false;
        OnDisconnected();
    });
}

void TNAClientSIO::SetupEventsCallbacks(Client& client)
{
    // Every handler runs under this guard: a message of the wrong kind is
    // logged and dropped, and the connection goes on.
    auto guarded = [this](std::function<void(const Event&)> handler) {
        // The returned function holds its own copies of the handler and of this pointer, because
        // it is called long after SetupEventsCallbacks() has returned. Only Exception is caught;
        // other types pass through.
        return [this, handler](const Event& event) {
            try {
                handler(event);
            } catch (const Exception& error) {
                LogError(error.what());
            }
        };
    };

    // This callback gets a bare JSON value instead of an Event, so it cannot use the guard above
    // and repeats its try block.
    client.OnError([this](const rapidjson::Value& message) {
        try {
            if (!message.IsString()) {
                throw Exception(kSource, "Invalid 'error' event message type: " + KindNumber(message));
            }
            ErrorCallback(std::string(message.GetString(), message.GetStringLength()));
        } catch (const Exception& error) {
            LogError(error.what());
        }
    });

    client.On("authorized", guarded([this](const Event&) {
                  // Set first, so that AuthorizedCallback() already sees IsAuthorized() as true.
                  authorized_ = true;
                  AuthorizedCallback();
              }));

    client.On("exception", guarded([this](const Event& event) {
                  const rapidjson::Value& message = event.GetMessage();
                  if (!message.IsObject()) {
                      throw Exception(kSource, "Invalid 'exception' event message type: " + KindNumber(message));
                  }
                  // A missing code, or one that is not an integer, stays 0, which differs from
                  // kExceptionNotAuthorized and so leaves the authorization alone.
                  ExceptionCode code = 0;
                  if (message.HasMember("code") && message["code"].IsInt()) {
                      code = message["code"].GetInt();
                  }
                  // Every exception is reported here first. For code 1 the flag is then cleared
                  // and OnUnauthorizedException() follows, so one message leads to two calls.
                  ExceptionCallback(code, StringMember(message, "message"), StringMember(message, "uuid"));
                  if (code == kExceptionNotAuthorized) {
                      authorized_ = false;
                      OnUnauthorizedException();
                  }
              }));

    client.On(
        "tag.scan.processed", guarded([this](const Event& event) {
            const rapidjson::Value& message = event.GetMessage();
            if (!message.IsString()) {
                throw Exception(kSource, "Invalid 'tag.scan.processed' event message type: " + KindNumber(message));
            }
            // The message is a string that itself holds JSON, so it is parsed a second time. The
            // text {"direction":"OUT"} gives kOut; valid JSON without a direction gives an empty
            // text, which Direction turns into kNone.
            rapidjson::Document document;
            document.Parse(message.GetString(), message.GetStringLength());
            if (document.HasParseError()) {
                throw Exception(kSource, "Unable to parse 'tag.scan.processed' event message");
            }
            const std::string direction = document.IsObject() ? StringMember(document, "direction") : std::string();
            TagScanProcessedCallback(Direction(direction));
        }));

    // The payload of these two events is not looked at; their arrival is the whole message.
    client.On("tag.scan.error", guarded([this](const Event&) { TagScanErrorCallback(); }));
    client.On("update.tags", guarded([this](const Event&) { UpdateTagsCallback(); }));
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
