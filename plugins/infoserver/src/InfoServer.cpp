#include "InfoServer.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>

#include <rapidjson/document.h>
#include <zmq.hpp>

#include "Pages.h"
#include "StatusDocument.h"
#include "Text.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/crypto/Crypto.h"
#include "tarnweld/ipc/MultiSocket.h"
#include "tarnweld/ipc/Tcp.h"

namespace Tarnweld {
namespace Core {
namespace Plugins {

using Log::LogLevel;
using Transport::HTTP::Request;
using Transport::HTTP::Response;

namespace {

const char kSection[] = "info_server";
constexpr int kPollTimeoutMs = 1000;
// Longer idle times are taken for a typing error: a day is far beyond any
// request a browser takes to send.
constexpr std::uint64_t kMaxTimeoutSeconds = 24 * 60 * 60;
// More connections than this would take most of a gateway's descriptors.
constexpr std::size_t kMaxConnectionsLimit = 1024;
// Refused connections are reported together, at most this often.
constexpr std::chrono::seconds kRefusedReportPeriod{1};

}  // namespace

InfoServer::InfoServer() : ServiceIPlugin("Info Server") {}

InfoServer::~InfoServer()
{
    // Worker() uses this object's members: end it while they are whole.
    if (IsThreadAlive()) {
        Stop();
    }
}

// ---------------------------------------------------------------------------
// Settings

namespace {

// The entry's text; false when it is missing or not a JSON string.
bool ReadText(const Config& config, const std::string& entry, std::string& text)
{
    try {
        const rapidjson::Value& value = config.GetConfigEntry(kSection, entry);
        // Numbers must be quoted in the configuration: "port": "8080" is read, while "port": 8080
        // counts as missing.
        if (!value.IsString()) {
            return false;
        }
        // text is touched only on success, so a failed read leaves the caller's value alone.
        // Passing the length keeps a zero character inside the string from ending it early.
        text.assign(value.GetString(), value.GetStringLength());
        return true;
    } catch (const Exception&) {
        return false;
    }
}

}  // namespace

// timeout_ is written only after all checks have passed. Each early return leaves the value it
// already had, which the warning calls the default.
void InfoServer::ReadTimeout()
{
    const std::string fallback = " Using default [" + std::to_string(kDefaultTimeoutSeconds) + "]";
    std::string text;
    std::uint64_t seconds = 0;
    // The parse runs only when the entry was read; both failures give the same warning.
    if (!ReadText(*this, "timeout_sec", text) || !ParseLeadingDecimal(text, seconds)) {
        Log("Can't load 'timeout_sec' from config." + fallback, LogLevel::WARN);
        return;
    }
    // The upper limit is 86400: that value is still accepted, 86401 is not.
    if (seconds == 0 || seconds > kMaxTimeoutSeconds) {
        Log("'timeout_sec' " + std::to_string(seconds) + " is outside 1 to " + std::to_string(kMaxTimeoutSeconds) +
                "." + fallback,
            LogLevel::WARN);
        return;
    }
    timeout_ = std::chrono::seconds(seconds);
}

void InfoServer::ReadPort()
{
    const std::string fallback = " Using default [" + std::to_string(kDefaultPort) + "]";
    std::string text;
    std::uint64_t port = 0;
    if (!ReadText(*this, "port", text) || !ParseLeadingDecimal(text, port)) {
        Log("Can't load 'port' from config." + fallback, LogLevel::WARN);
        return;
    }
    // Cutting a larger number down to 16 bits would quietly open another port.
    if (port < 1 || port > 65535) {
        Log("'port' " + std::to_string(port) + " is outside 1 to 65535." + fallback, LogLevel::WARN);
        return;
    }
    // Lossless after the range check. Without it, 65616 would become port 80.
    port_ = static_cast<std::uint16_t>(port);
}

std::size_t InfoServer::ReadCount(const std::string& entry, std::size_t fallback, std::size_t max)
{
    std::string text;
    try {
        const rapidjson::Value& value = GetConfigEntry(kSection, entry);
        if (value.IsUint64()) {
            text = std::to_string(value.GetUint64());
        } else if (value.IsString()) {
            text.assign(value.GetString(), value.GetStringLength());
        } else {
            text = "?";
        }
    } catch (const Exception&) {
        return fallback;  // not configured: the default, quietly
    }
    std::uint64_t count = 0;
    if (!ParseLeadingDecimal(text, count) || count < 1 || count > max) {
        Log("'" + entry + "' is not a number from 1 to " + std::to_string(max) + ". Using default [" +
                std::to_string(fallback) + "]",
            LogLevel::WARN);
        return fallback;
    }
    return static_cast<std::size_t>(count);
}

void InfoServer::ReadLimits()
{
    const std::size_t total =
        ReadCount("max_connections", ConnectionLimiter::kDefaultMaxConnections, kMaxConnectionsLimit);
    const std::size_t perAddress =
        ReadCount("max_connections_per_address", std::min(ConnectionLimiter::kDefaultMaxPerAddress, total), total);
    limiter_.SetLimits(total, perAddress);
}

bool InfoServer::Setup()
{
    ReadTimeout();
    ReadPort();
    ReadLimits();
    if (!ReadText(*this, "user", user_)) {
        Log("Can't load 'user' from config.", LogLevel::WARN);
        return false;
    }
    hasPassword_ = ReadText(*this, "password", password_) && !password_.empty();
    if (!hasPassword_) {
        // Served anyway, so that the operator finds out why every request is refused.
        Log("Can't load 'password' from config.", LogLevel::WARN);
        return true;
    }
    try {
        Crypto::DecryptPassword(password_);
    } catch (const std::exception& error) {
        Log(std::string("The configured 'password' can't be decrypted; every request will be refused: ") + error.what(),
            LogLevel::ERROR);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Serving

void InfoServer::Worker()
{
    if (!Setup()) {
        Log("Setup incomplete. STOP.", LogLevel::ERROR);
        return;
    }

    std::shared_ptr<Socket::ZMQ::TcpServer> server;
    try {
        server = std::make_shared<Socket::ZMQ::TcpServer>(port_);
    } catch (const zmq::error_t& error) {
        Log("Can't listen on port " + std::to_string(port_) + ": " + error.what(), LogLevel::ERROR);
        throw;
    }
    auto poller = std::make_unique<Socket::ZMQ::MultiSocket>();
    Socket::ZMQ::TcpServer& serverRef = *server;
    poller->AddSocket(server, [this, &serverRef] { CallbackTcpClient(serverRef); });
    Log("Listening on port " + std::to_string(port_), LogLevel::INFO);
    Log("At most " + std::to_string(limiter_.MaxConnections()) + " connections, " +
            std::to_string(limiter_.MaxPerAddress()) + " per address; idle ones closed after " +
            std::to_string(timeout_.count()) + " s.",
        LogLevel::INFO);

    poller->PollPrepare();
    while (IsThreadAlive()) {
        try {
            poller->Poll(kPollTimeoutMs);
        } catch (const zmq::error_t& error) {
            // A signal meant for the hub may land on this thread.
            if (error.num() != EINTR) {
                throw;
            }
        }
        CloseIdleConnections(*server);
    }

    poller->RemoveSocket(server);
    poller.reset();
    server.reset();
    requests_.Clear();
    limiter_.Clear();
    Log("Connection on port " + std::to_string(port_) + " closed.", LogLevel::INFO);
}

void InfoServer::CallbackTcpClient(Socket::ZMQ::TcpServer& server)
{
    std::string connection;
    std::string address;
    std::string bytes;
    try {
        bytes = server.WaitRequest(connection, address);
    } catch (const Exception& error) {
        // The socket layer reports its receive errors as Exception; one of
        // them costs this event, never the worker.
        Log(std::string("Receive failed: ") + error.what(), LogLevel::WARN);
        return;
    } catch (const zmq::error_t& error) {
        Log(std::string("Receive failed: ") + error.what(), LogLevel::WARN);
        return;
    }
    if (connection.empty()) {
        return;  // time-out
    }
    const auto now = RequestAssembler::TClock::now();
    if (bytes.empty()) {
        // The stream socket's notice of a connection opened, or closed by the peer.
        if (limiter_.Holds(connection)) {
            requests_.Forget(connection);
            limiter_.End(connection, now);
        } else if (!limiter_.Ended(connection)) {
            Admit(server, connection, address, now);
        }
        // Otherwise the peer's close of a connection ended here already.
        return;
    }
    if (!limiter_.Holds(connection)) {
        // Bytes that were on their way when the connection was refused or
        // answered are dropped; bytes without an open notice first open it.
        if (limiter_.Ended(connection) || !Admit(server, connection, address, now)) {
            return;
        }
    }

    RequestAssembler::SResult result = requests_.Append(connection, bytes, now);
    switch (result.state) {
    case RequestAssembler::EState::INCOMPLETE:
        return;
    case RequestAssembler::EState::TOO_LARGE:
        limiter_.End(connection, now);
        Log("Request without a blank line within " + std::to_string(RequestAssembler::kMaxRequestHead) +
                " bytes; answered with 400.",
            LogLevel::WARN);
        Reply(server, connection, Error400().Serialize(), true);
        return;
    case RequestAssembler::EState::COMPLETE:
        limiter_.End(connection, now);
        Answer(server, connection, result.request);
        return;
    }
}

bool InfoServer::Admit(Socket::ZMQ::TcpServer& server, const std::string& connection, const std::string& address,
                       RequestAssembler::TClock::time_point now)
{
    switch (limiter_.Admit(connection, address)) {
    case ConnectionLimiter::EVerdict::ADMITTED:
        requests_.Open(connection, now);
        return true;
    case ConnectionLimiter::EVerdict::OVER_TOTAL:
        ++refusedOverTotal_;
        break;
    case ConnectionLimiter::EVerdict::OVER_ADDRESS:
        ++refusedOverAddress_;
        break;
    }
    // Refused at once: the descriptor is given back within this poll round.
    static const std::string refusal = Error503().Serialize();
    limiter_.End(connection, now);
    Reply(server, connection, refusal, true);
    return false;
}

void InfoServer::ReportRefused(RequestAssembler::TClock::time_point now)
{
    if (refusedOverTotal_ + refusedOverAddress_ == 0 || now - lastRefusedReport_ < kRefusedReportPeriod) {
        return;
    }
    lastRefusedReport_ = now;
    Log("Refused " + std::to_string(refusedOverTotal_ + refusedOverAddress_) +
            " connection(s) with 503: " + std::to_string(refusedOverTotal_) + " over the limit of " +
            std::to_string(limiter_.MaxConnections()) + " connections, " + std::to_string(refusedOverAddress_) +
            " over the limit of " + std::to_string(limiter_.MaxPerAddress()) + " per address.",
        LogLevel::WARN);
    refusedOverTotal_ = 0;
    refusedOverAddress_ = 0;
}

// Each path sends one reply and closes. A request that can't be parsed is the client's error and
// gets 400, while a failure after that is answered with 500.
void InfoServer::Answer(Socket::ZMQ::TcpServer& server, const std::string& connection, const std::string& raw)
{
    Request request;
    try {
        request.Parse(raw);
    } catch (const Exception& error) {
        Log(error.what(), LogLevel::WARN);
        Reply(server, connection, Error400().Serialize(), true);
        return;
    }
    std::string text;
    try {
        // Send turns errors from the page handlers into 500 itself. This block catches what
        // happens outside its try, such as in the authorization check, and errors in Serialize.
        text = HandleRequest(request).Serialize();
    } catch (const std::exception& error) {
        Log(std::string("Can't build the response: ") + error.what(), LogLevel::ERROR);
        text = Error500(error.what()).Serialize();
    }
    Reply(server, connection, text, true);
}

void InfoServer::Reply(Socket::ZMQ::TcpServer& server, const std::string& connection, const std::string& text,
                       bool close)
{
    try {
        if (!server.SendResponse(connection, text, close)) {
            Log("A connection closed before its answer went out.", LogLevel::DEBUG);
        }
    } catch (const zmq::error_t& error) {
        Log(std::string("Can't answer a connection: ") + error.what(), LogLevel::WARN);
    }
}

void InfoServer::CloseIdleConnections(Socket::ZMQ::TcpServer& server)
{
    const auto now = RequestAssembler::TClock::now();
    ReportRefused(now);
    limiter_.Expire(now);
    const auto expired = requests_.TakeExpired(now, timeout_);
    for (const std::string& connection : expired) {
        limiter_.End(connection, now);
        try {
            server.CloseConnection(connection);
        } catch (const zmq::error_t& error) {
            // The peer went away without the stream socket telling us.
            Log(std::string("Can't close an idle connection: ") + error.what(), LogLevel::DEBUG);
        }
    }
    if (!expired.empty()) {
        Log("Closed " + std::to_string(expired.size()) + " connection(s) without a complete request after " +
                std::to_string(timeout_.count()) + " s.",
            LogLevel::INFO);
    }
}

// ---------------------------------------------------------------------------
// Requests

Response InfoServer::HandleRequest(Request& request)
{
    return Send(request);
}

Response InfoServer::Send(Request& request)
{
    if (!CheckAuthorization(request)) {
        return Error401();
    }
    if (GetMethod(request) != "GET") {
        return Error400();
    }
    try {
        const TSegments segments = SplitUrl(GetUrl(request));
        if (segments.size() < 2) {
            throw std::out_of_range("The URL has no slash.");
        }
        switch (GetContentTypeEnum(segments[1])) {
        case CONTENT_MAIN:
            return HandleMainContentRequest(segments);
        case CONTENT_TOPOLOGY:
            return HandleTopologyRequest(segments);
        case CONTENT_MODULES:
            return HandleModulesRequest(segments);
        case CONTENT_PLUGINS:
            return HandlePluginsRequest(segments);
        case CONTENT_DEVICES:
            return HandleDevicesRequest(segments);
        case CONTENT_CHANNELS:
            return HandleChannelsRequest(segments);
        case CONTENT_STATUS:
            return HandleStatusRequest(segments);
        case CONTENT_UNKNOWN:
            break;
        }
        return Error404();
    } catch (const std::exception& error) {
        return Error500(error.what());
    }
}

// Each refusal logs its own reason, while the client gets the same 401 from Send for all of them.
bool InfoServer::CheckAuthorization(const Request& request)
{
    if (!hasPassword_) {
        Log("Authorization refused! No 'password' in the '" + std::string(kSection) +
                "' section: every request is refused until one is set (in the form 'tarnweld-core -e' prints).",
            LogLevel::WARN);
        return false;
    }
    const std::string header = GetHeader(request, "Authorization");
    // "Basic " takes six characters, so a header with credentials has at least seven. The check
    // also keeps substr(6) within the string.
    if (header.size() <= 6) {
        Log("Authorization unsuccessful! 'Authorization' empty.", LogLevel::WARN);
        return false;
    }
    // The first six characters are the scheme word "Basic" and its blank.
    const std::string decoded = Crypto::DecodeBase64(header.substr(6));
    // The first colon separates the two parts, so "bob:a:b" is the user "bob" with the password
    // "a:b". A password may contain colons, a user name may not.
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        Log("Authorization unsuccessful! Can't parse 'Authorization'.", LogLevel::WARN);
        return false;
    }
    std::string expectedPassword;
    try {
        // The plain password exists only in this local variable, for the length of one check.
        expectedPassword = Crypto::DecryptPassword(password_);
    } catch (const std::exception& error) {
        Log(std::string("Authorization refused! The configured 'password' can't be decrypted: ") + error.what(),
            LogLevel::ERROR);
        return false;
    }
    // Both always compared, so the time taken does not tell which one was wrong.
    const bool userMatches = ConstantTimeEquals(decoded.substr(0, colon), user_);
    const bool passwordMatches = ConstantTimeEquals(decoded.substr(colon + 1), expectedPassword);
    if (userMatches && passwordMatches) {
        return true;
    }
    // Does not say whether the user or the password was wrong.
    Log("Authorization unsuccessful! Wrong credentials.", LogLevel::WARN);
    return false;
}

InfoServer::TContentType InfoServer::GetContentTypeEnum(const std::string& segment)
{
    if (segment.empty()) {
        return CONTENT_MAIN;
    }
    if (segment == "topology") {
        return CONTENT_TOPOLOGY;
    }
    if (segment == "modules") {
        return CONTENT_MODULES;
    }
    if (segment == "plugins") {
        return CONTENT_PLUGINS;
    }
    if (segment == "devices") {
        return CONTENT_DEVICES;
    }
    if (segment == "channels") {
        return CONTENT_CHANNELS;
    }
    if (segment == "status") {
        return CONTENT_STATUS;
    }
    return CONTENT_UNKNOWN;
}

namespace {

// "/name" or "/name/": the listing itself.
bool IsListing(const std::vector<std::string>& segments)
{
    return segments.size() == 2 || (segments.size() == 3 && segments[2].empty());
}

}  // namespace

// Lets the handlers use the result without a null check: a missing service becomes an exception,
// which Send answers with 500. The returned pointer keeps the service alive during the call made
// through it.
std::shared_ptr<IService> InfoServer::RequireService() const
{
    auto service = GetService();
    if (!service) {
        throw Exception("Info Server", "The hub's service interface is not available.");
    }
    return service;
}

// The segments are ignored, so whatever follows an empty second segment still gives the start
// page.
Response InfoServer::HandleMainContentRequest(const TSegments&)
{
    return MainContent();
}

// There are no single items below this listing, so a longer URL is simply not found.
Response InfoServer::HandleTopologyRequest(const TSegments& segments)
{
    return IsListing(segments) ? JsonContent(RequireService()->GetTopology()) : Error404();
}

Response InfoServer::HandlePluginsRequest(const TSegments& segments)
{
    return IsListing(segments) ? JsonContent(RequireService()->GetPlugins()) : Error404();
}

// A longer URL gets 400 here, where topology and plugins answer 404.
Response InfoServer::HandleChannelsRequest(const TSegments& segments)
{
    return IsListing(segments) ? JsonContent(RequireService()->GetChannels()) : Error400();
}

Response InfoServer::HandleModulesRequest(const TSegments& segments)
{
    if (IsListing(segments)) {
        return JsonContent(RequireService()->GetModules());
    }
    // A third segment that is not empty is a module id, as in "/modules/abc". With four or more
    // segments the URL fits neither form and gets 400.
    if (segments.size() == 3) {
        return Lookup(RequireService()->GetModules(), "modules", segments[2], &IService::GetModuleStatus);
    }
    return Error400();
}

Response InfoServer::HandleDevicesRequest(const TSegments& segments)
{
    if (IsListing(segments)) {
        return JsonContent(RequireService()->GetDevices());
    }
    if (segments.size() == 3) {
        return Lookup(RequireService()->GetDevices(), "devices", segments[2], &IService::GetDevice);
    }
    if (segments.size() == 4 && segments[3] == "states") {
        Serializer::Json json = RequireService()->GetDeviceStates(segments[2]);
        if (!json.IsValid() || !json.GetDocument().HasMember("states")) {
            return Error404();
        }
        // The reader's tag identifiers and anything secret stay on the router.
        ConcealStates(json.GetDocument()["states"]);
        return JsonContent(json);
    }
    return Error400();
}

Response InfoServer::HandleStatusRequest(const TSegments& segments)
{
    if (!IsListing(segments)) {
        return Error404();
    }
    return JsonContent(StatusDocument(*RequireService(), static_cast<std::uint32_t>(std::time(nullptr))));
}

// Asks the hub for an item only when the id is in the hub's own list, so an unknown id gets 404
// and is not passed to fetch. A list that can't be used is the hub's failure and gets 500. The
// method pointer lets modules and devices share the search.
Response InfoServer::Lookup(Serializer::Json list, const char* member, const std::string& id,
                            Serializer::Json (IService::*fetch)(const std::string&))
{
    if (!list.IsValid()) {
        return Error500(std::string("Lookup failed. Unable to validate ") + member + " list object.");
    }
    const rapidjson::Document& document = list.GetDocument();
    const auto found = document.IsObject() ? document.FindMember(member) : document.MemberEnd();
    if (!document.IsObject() || found == document.MemberEnd() || !found->value.IsArray()) {
        return Error500(std::string("Lookup failed. Unable to find '") + member + "' object.");
    }
    for (const auto& element : found->value.GetArray()) {
        // IsString has to come first, because GetString requires a string; other elements are
        // skipped. Using the length compares the whole id, even with a zero character in it.
        if (element.IsString() && id == std::string(element.GetString(), element.GetStringLength())) {
            // The service is requested anew and may be gone by now, which again ends as a 500. It
            // is dereferenced first because shared_ptr has no operator for calling through a
            // member pointer.
            return JsonContent(((*RequireService()).*fetch)(id));
        }
    }
    return Error404();
}

// ---------------------------------------------------------------------------
// Responses. No length header: the connection is closed after the body.

Response InfoServer::MainContent()
{
    Response response;
    SetStatusCode(response, 200);
    SetHeader(response, "Content-Type", "text/html");
    SetBody(response, Pages::MainContent());
    return response;
}

// The shared end of all JSON pages. Serialize runs here, so an error in it is still inside Send's
// try block.
Response InfoServer::JsonContent(const Serializer::Json& json)
{
    Response response;
    SetStatusCode(response, 200);
    SetHeader(response, "Content-Type", "application/json");
    SetBody(response, json.Serialize());
    return response;
}

Response InfoServer::JsonContent(const std::string& text)
{
    Response response;
    SetStatusCode(response, 200);
    SetHeader(response, "Content-Type", "application/json");
    SetBody(response, text);
    return response;
}

// Used for requests that are too large or can't be parsed, for methods other than GET, and for
// URLs with too many segments under channels, modules and devices.
Response InfoServer::Error400()
{
    Response response;
    SetStatusCode(response, 400);
    SetHeader(response, "Content-Type", "text/html");
    SetBody(response, Pages::Error400());
    return response;
}

Response InfoServer::Error401()
{
    Response response;
    SetStatusCode(response, 401);
    // This header makes a browser ask for user and password and repeat the request; without it the
    // user would only see the refusal. No body is set.
    SetHeader(response, "WWW-Authenticate", "Basic realm=\"IoT hub\"");
    return response;
}

Response InfoServer::Error404()
{
    Response response;
    SetStatusCode(response, 404);
    SetHeader(response, "Content-Type", "text/html");
    SetBody(response, Pages::Error404());
    return response;
}

Response InfoServer::Error503()
{
    Response response;
    SetStatusCode(response, 503);
    SetHeader(response, "Retry-After", "1");
    return response;
}

Response InfoServer::Error500(const std::string& text)
{
    Response response;
    SetStatusCode(response, 500);
    SetHeader(response, "Content-Type", "text/html");
    SetBody(response, Pages::Error500(text));
    return response;
}

}  // namespace Plugins
}  // namespace Core
}  // namespace Tarnweld
