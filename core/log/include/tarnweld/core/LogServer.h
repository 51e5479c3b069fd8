#pragma once

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tarnweld/base/Thread.h"
#include "tarnweld/core/LogClient.h"
#include "tarnweld/core/LogEntry.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {
class Publish;
class Subscribe;
}  // namespace ZMQ
}  // namespace Socket

namespace Log {

// The hub's log collector: receives the entries of every client from the log
// input channel, prints each as one line and republishes them in batches, one
// message per flush interval, on the log publish channel. A batch larger than
// a subscriber in another process accepts (Socket::ZMQ::kMaxMessageSize)
// leaves in several messages; a single entry too large for one is cut, with
// an ERROR of the server's own in the same flush.
//
// Three threads meet at the pending list: the server thread (input), the
// flush timer and anybody calling Log(). The list is only appended to or
// swapped out under the lock; printing and sending happen outside it.
//
// The server of the hub's own log input (the default constructor) also
// takes entries straight from the clients of its process: a LogClient on the
// hub's log input address appends to the pending list instead of sending a
// message that would come back to this very process through the input
// channel. Entries from other processes still arrive on the socket.
class LogServer : public Thread, private ILogClient {
public:
    // Where the hub's log input channel forwards to, inside the process.
    inline static const std::string kInputAddress = Core::Channels::InprocEndpoint(Core::Channels::LogInput().name);
    static std::string PublishAddress() { return Core::Channels::IpcEndpoint(Core::Channels::kLogPublish); }
    static constexpr unsigned kFlushIntervalMs = 100;

    // Connects to kInputAddress, binds PublishAddress(), prints on standard
    // output; returns once the server thread runs. While its thread runs it
    // is the process's in-process log server, unless another one already is.
    LogServer();
    // The same on other addresses and another stream (tests, a second hub).
    LogServer(const std::string& inputAddress, const std::string& publishAddress, std::ostream& output = std::cout);
    ~LogServer() override;

    // The server's own entries, under the client name "TarnweldLogServer";
    // they leave with the next flush like all others.
    void Log(const std::string& message, const LogLevel::ELogLevel& level) override;

    // Entries below this level are not printed (ALL, the default, prints
    // every one); the log publish channel still carries them all, so the
    // log ring and other subscribers choose their own level.
    void SetOutputLevel(LogLevel::ELogLevel level) { outputLevel_ = level; }

protected:
    void ThreadMain() override;

private:
    friend class LogClient;

    enum class EInProcess { Take, Leave };

    LogServer(const std::string& inputAddress, const std::string& publishAddress, std::ostream& output,
              EInProcess inProcess);

    // Moves the entry into the in-process server's pending list. False, with
    // the entry untouched, when no such server runs; the caller then sends it
    // on its socket.
    static bool AppendInProcess(LogEntry&& entry);
    // Both are idempotent; only the registered server clears the registration.
    void RegisterInProcess();
    void UnregisterInProcess();

    void LogInputCallback(const std::shared_ptr<Socket::ZMQ::Subscribe>& subscriber);
    // Prints and publishes what is pending, in messages of at most
    // Socket::ZMQ::kMaxMessageSize bytes.
    void FlushLogVector();
    // The entry with its message cut (and its client name, when absurdly
    // long) so that its item fits one message; the message ends with a note
    // of the item's original size.
    static LogEntry CutToFit(const LogEntry& entry, std::size_t itemBytes);

    const unsigned flushInterval_ = kFlushIntervalMs;
    std::vector<LogEntry> pending_;  // guarded by pendingLock_
    std::mutex pendingLock_;
    // Read by the server thread only, after construction.
    std::shared_ptr<Socket::ZMQ::Subscribe> subscriber_;
    // Used by the flush timer only; released by the server thread after the
    // timer has been joined.
    std::shared_ptr<Socket::ZMQ::Publish> publisher_;
    // Written by the flush timer only.
    std::ostream& output_;
    std::atomic<LogLevel::ELogLevel> outputLevel_{LogLevel::ALL};
    const EInProcess inProcess_;
};

}  // namespace Log
}  // namespace Tarnweld
