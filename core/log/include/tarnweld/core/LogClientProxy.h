#pragma once

#include <memory>
#include <string>

#include "tarnweld/core/LogClient.h"
#include "tarnweld/core/LogLevel.h"

namespace Tarnweld {
namespace Log {

// The base of every class that logs. A proxy starts with a connection of its
// own; an owner may hand it a shared client instead, after which its entries
// go out under the owner's client name and begin with "<proxy name>: ".
//
// The proxy adds no locking: install a shared client before the object is
// used from other threads. Logging itself is serialised by the client.
class LogClientProxy : public ILogClient {
public:
    explicit LogClientProxy(const std::string& name);
    ~LogClientProxy() override = default;

    LogClientProxy(const LogClientProxy&) = default;
    LogClientProxy& operator=(const LogClientProxy&) = default;

    // A private client under the proxy's own name; no prefix.
    void InitializeLogClient();
    // Shares the given client; entries are prefixed with the proxy's name.
    void InitializeLogClient(const std::shared_ptr<LogClient>& client);
    std::shared_ptr<LogClient> GetLogClient() const { return client_; }

    void Log(const std::string& message, const LogLevel::ELogLevel& level) override;

private:
    std::string name_;
    std::shared_ptr<LogClient> client_;
    bool prefixed_ = false;
};

}  // namespace Log
}  // namespace Tarnweld
