#include "tarnweld/core/LogClient.h"

#include <iostream>

#include <zmq.hpp>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/LogEntry.h"
#include "tarnweld/core/LogServer.h"
#include "tarnweld/ipc/Path.h"
#include "tarnweld/ipc/ProtocolV1.h"
#include "tarnweld/ipc/Sockets.h"

namespace Tarnweld {
namespace Log {

LogClient::LogClient(const std::string& name) : LogClient(name, LogInputAddress()) {}

LogClient::LogClient(const std::string& name, const std::string& inputAddress)
    : name_(name), inputAddress_(inputAddress), hubInput_(inputAddress == LogInputAddress())
{
    StartLogClient();
    Log("log client initialized", LogLevel::DEBUG);
}

LogClient::~LogClient()
{
    StopLogClient();
}

void LogClient::StartLogClient()
{
    {
        auto publisher = std::make_shared<Socket::ZMQ::Publish>(Socket::ZMQ::PathFromString(inputAddress_, false));
        std::lock_guard<std::mutex> guard(lock_);
        publisher_ = publisher;
        connected_ = true;
    }
    Log("successfully connected to log server", LogLevel::DEBUG);
}

void LogClient::StopLogClient()
{
    std::shared_ptr<Socket::ZMQ::Publish> publisher;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!connected_) {
            return;
        }
        publisher.swap(publisher_);
        connected_ = false;
    }
    // The socket closes here, outside the lock.
}

void LogClient::LogToConsole(bool toConsole)
{
    toConsole_ = toConsole;
}

void LogClient::Log(const std::string& message, const LogLevel::ELogLevel& level)
{
    LogEntry entry(name_, message, level);

    std::lock_guard<std::mutex> guard(lock_);
    try {
        if (toConsole_) {
            std::cout << entry.AsFormattedString(LogEntry::kLinePattern) << std::flush;
        }
        // A stopped client has nowhere to send to; the entry is dropped rather
        // than failing callers that still log on their way down.
        if (!publisher_) {
            return;
        }
        // Appending under our lock keeps this client's entries in order.
        if (hubInput_ && LogServer::AppendInProcess(std::move(entry))) {
            return;
        }
        Protocols::ProtocolV1 protocol;
        protocol << entry;
        protocol.Send(*publisher_);
    } catch (...) {
        throw Exception(name_, "unable to log message: " + message);
    }
}

}  // namespace Log
}  // namespace Tarnweld
