#include "tarnweld/core/HubClient.h"

#include <zmq.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <memory>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/Channels.h"
#include "tarnweld/core/Event.h"
#include "tarnweld/ipc/Path.h"

namespace Tarnweld {
namespace Modules {

namespace {

// Error paths must not throw in turn when the log itself is unreachable.
void LogOrPrint(Log::ILogClient& log, const std::string& message, Log::LogLevel::ELogLevel level)
{
    try {
        log.Log(message, level);
    } catch (const std::exception& error) {
        std::cerr << (message + " (log unavailable: " + error.what() + ")\n") << std::flush;
    }
}

// False when a frame could not be queued within the socket's send time-out.
bool SendFrames(Socket::ZMQ::Request& request, const std::vector<std::string>& frames)
{
    for (std::size_t index = 0; index < frames.size(); ++index) {
        const bool last = index + 1 == frames.size();
        const std::string& frame = frames[index];
        if (zmq_send(request.GetZmqSocket(), frame.data(), frame.size(), last ? 0 : ZMQ_SNDMORE) < 0) {
            if (zmq_errno() == EAGAIN) {
                return false;
            }
            throw zmq::error_t();
        }
    }
    return !frames.empty();
}

}  // namespace

std::string HubChannelAddress(const std::string& channel)
{
    return Core::Channels::IpcEndpoint(channel);
}

SHubReply RequestFromHub(const std::string& address, const std::string& frame, const SHubRequestPolicy& policy,
                         Log::ILogClient& log)
{
    return RequestFromHub(address, std::vector<std::string>{frame}, policy, log);
}

SHubReply RequestFromHub(const std::string& address, const std::vector<std::string>& frames,
                         const SHubRequestPolicy& policy, Log::ILogClient& log)
{
    SHubReply reply;
    for (int attempt = 1; attempt <= policy.attempts; ++attempt) {
        Socket::ZMQ::Request request(Socket::ZMQ::PathFromString(address, false));
        request.SetTimeout(policy.timeoutMs);
        request.SetSendTimeout(policy.timeoutMs);
        if (SendFrames(request, frames)) {
            std::string answer = request.Receive();
            if (!answer.empty()) {
                reply.answered = true;
                reply.text = std::move(answer);
                reply.attempt = attempt;
                return reply;
            }
        }
        LogOrPrint(log,
                   "No answer from the hub on " + address + " within " + std::to_string(policy.timeoutMs) +
                       " ms (attempt " + std::to_string(attempt) + " of " + std::to_string(policy.attempts) + ")",
                   Log::LogLevel::WARN);
    }
    return reply;
}

void LoadProtocolFrame(const std::string& frame, Protocols::ProtocolV1& message)
{
    message.Load(frame);
}

void DispatchSystemEvents(EventCallbackCommon& target, Socket::ZMQ::Subscribe& subscriber, Log::ILogClient& log)
{
    Protocols::ProtocolV1 message;
    try {
        message.Load(subscriber.Receive());
    } catch (const std::exception& error) {
        LogOrPrint(log, std::string("System event message skipped: ") + error.what(), Log::LogLevel::ERROR);
        return;
    }
    // The try block sits inside the callback, so the events after a failing one in the same
    // message are still handled.
    message.ForEach<Event>([&target, &log](const Event& event) {
        try {
            target.EventHandler(event);
        } catch (const std::exception& error) {
            LogOrPrint(log, std::string("System event skipped: ") + error.what() + " (" + event.ToJsonText() + ")",
                       Log::LogLevel::ERROR);
        } catch (...) {
            LogOrPrint(log, "System event skipped: Unspecified exception occured. (" + event.ToJsonText() + ")",
                       Log::LogLevel::ERROR);
        }
    });
}

}  // namespace Modules
}  // namespace Tarnweld
