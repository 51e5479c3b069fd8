#include "tarnweld/core/LogServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <utility>

#include <zmq.hpp>

#include "tarnweld/base/Exception.h"
#include "tarnweld/base/Timer.h"
#include "tarnweld/ipc/Base.h"
#include "tarnweld/ipc/MultiSocket.h"
#include "tarnweld/ipc/Path.h"
#include "tarnweld/ipc/ProtocolV1.h"
#include "tarnweld/ipc/Sockets.h"

namespace Tarnweld {
namespace Log {

namespace {

constexpr const char* kThreadName = "TarnweldLogServer";
constexpr const char* kUnexpected = "Unexpected exception occured.";
constexpr int kPollTimeoutMs = 1000;

// The process's in-process log server. Clients append to it while holding
// this lock, and the server clears the pointer under it before it tears
// anything down, so a client either reaches a live server or finds none.
// Lock order: a client's own lock, then this one, then the pending lock.
// Written under the lock; atomic so that processes without a server (every
// module process) skip the lock.
std::mutex inProcessLock;
std::atomic<LogServer*> inProcessServer{nullptr};

}  // namespace

LogServer::LogServer() : LogServer(kInputAddress, PublishAddress(), std::cout, EInProcess::Take) {}

LogServer::LogServer(const std::string& inputAddress, const std::string& publishAddress, std::ostream& output)
    : LogServer(inputAddress, publishAddress, output, EInProcess::Leave)
{
}

LogServer::LogServer(const std::string& inputAddress, const std::string& publishAddress, std::ostream& output,
                     EInProcess inProcess)
    : Thread(kThreadName),
      subscriber_(std::make_shared<Socket::ZMQ::Subscribe>(Socket::ZMQ::PathFromString(inputAddress, false))),
      publisher_(std::make_shared<Socket::ZMQ::Publish>(Socket::ZMQ::PathFromString(publishAddress, true))),
      output_(output),
      inProcess_(inProcess)
{
    StartThread();
    WaitForThreadStart();
}

LogServer::~LogServer()
{
    // First, so that no client appends to a server that is going away; the
    // thread does the same when it leaves its loop on its own.
    UnregisterInProcess();
    CancelThread();
    publisher_.reset();
    subscriber_.reset();
    std::lock_guard<std::mutex> guard(pendingLock_);
    pending_.clear();
}

void LogServer::Log(const std::string& message, const LogLevel::ELogLevel& level)
{
    LogEntry entry(GetThreadName(), message, level);
    std::lock_guard<std::mutex> guard(pendingLock_);
    pending_.push_back(std::move(entry));
}

bool LogServer::AppendInProcess(LogEntry&& entry)
{
    if (inProcessServer.load(std::memory_order_relaxed) == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> registration(inProcessLock);
    LogServer* const server = inProcessServer.load(std::memory_order_relaxed);
    if (server == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(server->pendingLock_);
    server->pending_.push_back(std::move(entry));
    return true;
}

void LogServer::RegisterInProcess()
{
    if (inProcess_ != EInProcess::Take) {
        return;
    }
    std::lock_guard<std::mutex> registration(inProcessLock);
    if (inProcessServer.load(std::memory_order_relaxed) == nullptr) {
        inProcessServer.store(this, std::memory_order_relaxed);
    }
}

void LogServer::UnregisterInProcess()
{
    std::lock_guard<std::mutex> registration(inProcessLock);
    if (inProcessServer.load(std::memory_order_relaxed) == this) {
        inProcessServer.store(nullptr, std::memory_order_relaxed);
    }
}

void LogServer::ThreadMain()
{
    Socket::ZMQ::MultiSocket poller;
    const std::shared_ptr<Socket::ZMQ::Subscribe> subscriber = subscriber_;
    poller.AddSocket(subscriber, [this, subscriber] { LogInputCallback(subscriber); });
    poller.PollPrepare();
    // Before the constructor returns: whatever the hub logs from now on is
    // printed, even before its log input channel exists.
    RegisterInProcess();
    SignalThreadStarted();

    auto timer = std::make_unique<Timer>([this] { FlushLogVector(); }, flushInterval_, true, true, "Timer");

    while (IsThreadAlive()) {
        try {
            if (!poller.Poll(kPollTimeoutMs)) {
                break;
            }
        } catch (const zmq::error_t& error) {
            // A signal delivered to this thread interrupts the poll; that is
            // no reason to stop collecting the log.
            if (error.num() == EINTR) {
                continue;
            }
            Log(error.what(), LogLevel::ERROR);
            break;
        }
    }

    // Nothing flushes after this loop: clients go back to their sockets.
    UnregisterInProcess();

    // The timer joins its thread here, so the publisher and the output are
    // ours now: hand out what arrived since its last run instead of dropping
    // the last words of a shutdown.
    timer.reset();
    FlushLogVector();
    // An error of that last flush is the server's own word on it: it gets
    // one more flush rather than being dropped.
    FlushLogVector();
    publisher_.reset();
    subscriber_.reset();
}

void LogServer::LogInputCallback(const std::shared_ptr<Socket::ZMQ::Subscribe>& subscriber)
{
    try {
        Protocols::ProtocolV1 protocol;
        protocol.Receive(*subscriber);

        std::vector<LogEntry> received;
        protocol.ForEach<LogEntry>([&received](LogEntry& entry) { received.push_back(std::move(entry)); });

        std::lock_guard<std::mutex> guard(pendingLock_);
        pending_.insert(pending_.end(), std::make_move_iterator(received.begin()),
                        std::make_move_iterator(received.end()));
    } catch (const Exception& error) {
        Log(error.what(), LogLevel::ERROR);
    } catch (const zmq::error_t& error) {
        Log(error.what(), LogLevel::ERROR);
    } catch (...) {
        Log(kUnexpected, LogLevel::ERROR);
    }
}

namespace {

// The bytes of the entry as one item of a message, without the header.
std::string ItemBytes(const LogEntry& entry)
{
    Protocols::ProtocolV1 item;
    item << entry;
    return static_cast<std::string>(item).substr(Protocols::ProtocolV1::kHeaderSize);
}

}  // namespace

LogEntry LogServer::CutToFit(const LogEntry& entry, std::size_t itemBytes)
{
    constexpr std::size_t kLimit = static_cast<std::size_t>(Socket::ZMQ::kMaxMessageSize);
    constexpr std::size_t kMaxClient = 256;
    const std::string client = entry.GetClient().substr(0, kMaxClient);
    const std::string& message = entry.GetMessage();
    const std::string note = " [cut: " + std::to_string(itemBytes) + " bytes]";
    // The item's bytes besides the message: type, level, time and the client.
    const std::size_t overhead = ItemBytes(LogEntry(client, note, entry.GetLogLevel(), entry.GetTimestamp())).size();
    // Length fields grow with the text: keep a margin for them.
    const std::size_t room = kLimit - Protocols::ProtocolV1::kHeaderSize - overhead - 64;
    return LogEntry(client, message.substr(0, std::min(room, message.size())) + note, entry.GetLogLevel(),
                    entry.GetTimestamp());
}

void LogServer::FlushLogVector()
{
    std::vector<LogEntry> entries;
    {
        std::lock_guard<std::mutex> guard(pendingLock_);
        entries.swap(pending_);
    }
    if (entries.empty()) {
        return;
    }
    // Subscribers in other processes drop the connection on a message over
    // kMaxMessageSize, and with it the message: what is pending leaves in as
    // many messages as it takes, and an entry too large for any message is
    // cut, with the server's ERROR about it right behind it in the same
    // flush, so that the report cannot be lost with a later one.
    constexpr std::size_t kLimit = static_cast<std::size_t>(Socket::ZMQ::kMaxMessageSize);
    const std::string header = static_cast<std::string>(Protocols::ProtocolV1());
    std::string frame = header;
    const auto sendFrame = [this, &frame, &header] {
        if (frame.size() > header.size()) {
            publisher_->Send(frame);
        }
        frame = header;
    };
    try {
        const LogLevel::ELogLevel printed = outputLevel_;
        for (std::size_t index = 0; index < entries.size(); ++index) {
            std::string item = ItemBytes(entries[index]);
            if (header.size() + item.size() > kLimit) {
                const std::size_t original = item.size();
                const std::string client = entries[index].GetClient();
                entries[index] = CutToFit(entries[index], original);
                item = ItemBytes(entries[index]);
                LogEntry report(GetThreadName(),
                                "A log entry of " + client.substr(0, 256) + " of " + std::to_string(original) +
                                    " bytes does not fit a message of the log publish channel (at most " +
                                    std::to_string(kLimit) + " bytes); it was cut to " + std::to_string(item.size()) +
                                    " bytes.",
                                LogLevel::ERROR);
                entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(report));
            }
            if (frame.size() + item.size() > kLimit) {
                sendFrame();
            }
            frame += item;
            if (printed <= LogLevel::ALL || entries[index].GetLogLevel() >= printed) {
                output_ << entries[index].AsFormattedString(LogEntry::kLinePattern);
            }
        }
        output_.flush();
        sendFrame();
    } catch (const Exception& error) {
        Log(error.what(), LogLevel::ERROR);
    } catch (const zmq::error_t& error) {
        Log(error.what(), LogLevel::ERROR);
    } catch (...) {
        Log(kUnexpected, LogLevel::ERROR);
    }
}

}  // namespace Log
}  // namespace Tarnweld
