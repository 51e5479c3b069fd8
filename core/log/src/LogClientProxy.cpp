/*
 * Forwards log calls to a client held by shared pointer, adding the proxy's name when that client
 * was handed in. The constructor opens a private client, which a later call may replace.
 */
#include "tarnweld/core/LogClientProxy.h"

namespace Tarnweld {
namespace Log {

LogClientProxy::LogClientProxy(const std::string& name) : name_(name)
{
    InitializeLogClient();
}

void LogClientProxy::InitializeLogClient()
{
    prefixed_ = false;
    client_ = std::make_shared<LogClient>(name_);
}

void LogClientProxy::InitializeLogClient(const std::shared_ptr<LogClient>& client)
{
    prefixed_ = true;
    client_ = client;
}

void LogClientProxy::Log(const std::string& message, const LogLevel::ELogLevel& level)
{
    if (!client_) {
        return;  // handed an empty client: nothing to log through
    }
    if (prefixed_) {
        // A proxy named "Loader" that logs "ready" passes on "Loader: ready".
        client_->Log(name_ + ": " + message, level);
    } else {
        client_->Log(message, level);
    }
}

}  // namespace Log
}  // namespace Tarnweld
