#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ConnectionLimiter.h"
#include "RequestAssembler.h"
#include "tarnweld/core/ServiceIPlugin.h"
#include "tarnweld/transport/rest/IClient.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {
class MultiSocket;
class TcpServer;
}  // namespace ZMQ
}  // namespace Socket

namespace Core {
namespace Plugins {

// Lets an operator look into the running hub with a web browser: plain
// HTTP/1.1 GET requests behind HTTP Basic, answered with a status page (plain
// links without JavaScript) and the hub's topology, modules, plug-ins,
// devices, channels, device states and a summary for the page as JSON. Everything
// (polling, parsing, the credential check, the calls into the hub) runs on the
// plug-in's own thread, one request at a time; each connection is closed
// after its response. At most "max_connections" connections are held at once,
// at most "max_connections_per_address" from one peer address; any further
// one is answered 503 and closed at once, and a connection without a complete
// request is closed after "timeout_sec".
class InfoServer : public ServiceIPlugin, public Transport::REST::IClient {
public:
    static constexpr std::uint16_t kDefaultPort = 1520;
    static constexpr unsigned kDefaultTimeoutSeconds = 5;

    InfoServer();
    ~InfoServer() override;

    InfoServer(const InfoServer&) = delete;
    InfoServer& operator=(const InfoServer&) = delete;

    // Answers one parsed request.
    Transport::HTTP::Response Send(Transport::HTTP::Request& request) override;

protected:
    void Worker() override;
    // Serves one readable event of the TCP server; a failed receive is
    // logged and costs that event only.
    void CallbackTcpClient(Socket::ZMQ::TcpServer& server);
    // Closes the connections without a complete request within the time-out
    // and reports the refused ones (at most once a second).
    void CloseIdleConnections(Socket::ZMQ::TcpServer& server);

private:
    enum TContentType {
        CONTENT_UNKNOWN = 0,
        CONTENT_MAIN = 1,
        CONTENT_TOPOLOGY = 2,
        CONTENT_MODULES = 3,
        CONTENT_PLUGINS = 4,
        CONTENT_DEVICES = 5,
        CONTENT_CHANNELS = 6,
        CONTENT_STATUS = 7,
    };

    using TSegments = std::vector<std::string>;

    // Reads the settings; false when the worker must not serve at all.
    bool Setup();
    void ReadTimeout();
    void ReadPort();
    void ReadLimits();
    // A count setting between 1 and max; fallback when missing or invalid
    // (the latter with a WARN).
    std::size_t ReadCount(const std::string& entry, std::size_t fallback, std::size_t max);

    // Parses a complete request, answers it and closes the connection.
    void Answer(Socket::ZMQ::TcpServer& server, const std::string& connection, const std::string& raw);
    // A new connection: held, or refused with 503 and closed when a cap is
    // reached. True when held.
    bool Admit(Socket::ZMQ::TcpServer& server, const std::string& connection, const std::string& address,
               RequestAssembler::TClock::time_point now);
    void ReportRefused(RequestAssembler::TClock::time_point now);
    // Sends and closes; a peer that has gone meanwhile is only logged.
    void Reply(Socket::ZMQ::TcpServer& server, const std::string& connection, const std::string& text, bool close);

    Transport::HTTP::Response HandleRequest(Transport::HTTP::Request& request);
    bool CheckAuthorization(const Transport::HTTP::Request& request);

    static TContentType GetContentTypeEnum(const std::string& segment);
    Transport::HTTP::Response HandleMainContentRequest(const TSegments& segments);
    Transport::HTTP::Response HandleTopologyRequest(const TSegments& segments);
    Transport::HTTP::Response HandleModulesRequest(const TSegments& segments);
    Transport::HTTP::Response HandlePluginsRequest(const TSegments& segments);
    Transport::HTTP::Response HandleDevicesRequest(const TSegments& segments);
    Transport::HTTP::Response HandleChannelsRequest(const TSegments& segments);
    Transport::HTTP::Response HandleStatusRequest(const TSegments& segments);
    // The element of the list document's member that equals id: its content
    // from fetch, otherwise the 404 page.
    Transport::HTTP::Response Lookup(Serializer::Json list, const char* member, const std::string& id,
                                     Serializer::Json (IService::*fetch)(const std::string&));

    std::shared_ptr<IService> RequireService() const;

    Transport::HTTP::Response MainContent();
    Transport::HTTP::Response JsonContent(const Serializer::Json& json);
    Transport::HTTP::Response JsonContent(const std::string& text);
    Transport::HTTP::Response Error400();
    Transport::HTTP::Response Error401();
    Transport::HTTP::Response Error404();
    Transport::HTTP::Response Error500(const std::string& text);
    Transport::HTTP::Response Error503();

    // Settings: written by Setup() on the worker thread before serving, read
    // only there afterwards.
    std::uint16_t port_ = kDefaultPort;
    std::chrono::seconds timeout_{kDefaultTimeoutSeconds};
    std::string user_;
    std::string password_;  // encrypted form, as configured
    bool hasPassword_ = false;

    // Partial requests per connection; worker thread only.
    RequestAssembler requests_;
    // The connections held and recently ended; worker thread only.
    ConnectionLimiter limiter_;
    // Refused since the last report; worker thread only.
    std::size_t refusedOverTotal_ = 0;
    std::size_t refusedOverAddress_ = 0;
    RequestAssembler::TClock::time_point lastRefusedReport_{};
};

}  // namespace Plugins
}  // namespace Core
}  // namespace Tarnweld
