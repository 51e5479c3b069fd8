#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "tarnweld/core/Channels.h"
#include "tarnweld/core/LogLevel.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {
class Publish;
}  // namespace ZMQ
}  // namespace Socket

namespace Log {

class ILogClient {
public:
    virtual void Log(const std::string& message, const LogLevel::ELogLevel& level) = 0;
    virtual ~ILogClient() = default;
};

// Publishes log entries to the hub's log input. Log() may be called from any
// thread; the lock makes printing and sending one entry atomic. A client on
// the hub's log input inside the hub's own process hands its entries straight
// to the log server there (see LogServer) and keeps its socket for when no
// such server runs.
class LogClient : public ILogClient {
public:
    // The hub's log input channel, reachable from every process (in the
    // runtime directory of the moment; see Channels::RuntimeDirectory()).
    static std::string LogInputAddress() { return Core::Channels::IpcEndpoint(Core::Channels::LogInput().name); }

    explicit LogClient(const std::string& name);
    // Connects to another log input (a test server, a second hub).
    LogClient(const std::string& name, const std::string& inputAddress);
    ~LogClient() override;

    LogClient(const LogClient&) = delete;
    LogClient& operator=(const LogClient&) = delete;

    void StartLogClient();
    void StopLogClient();
    void LogToConsole(bool toConsole);

    // Throws Exception(name, "unable to log message: <message>") when printing
    // or sending fails. Entries logged while stopped are dropped.
    void Log(const std::string& message, const LogLevel::ELogLevel& level) override;

    const std::string& GetName() const { return name_; }
    bool IsConnected() const { return connected_; }

private:
    const std::string name_;
    const std::string inputAddress_;
    // On the hub's own log input: may hand entries to an in-process server.
    const bool hubInput_;
    std::shared_ptr<Socket::ZMQ::Publish> publisher_;  // guarded by lock_
    std::atomic<bool> connected_{false};               // written under lock_
    std::atomic<bool> toConsole_{false};
    // Serialises console output and sends: a ZeroMQ socket must not be used
    // by two threads at once.
    std::mutex lock_;
};

}  // namespace Log
}  // namespace Tarnweld
