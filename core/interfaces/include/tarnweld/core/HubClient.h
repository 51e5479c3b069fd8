#pragma once

#include <string>
#include <vector>

#include "tarnweld/core/EventCallbackCommon.h"
#include "tarnweld/core/LogClient.h"
#include "tarnweld/ipc/ProtocolV1.h"
#include "tarnweld/ipc/Sockets.h"

namespace Tarnweld {
namespace Modules {

// The client side of the hub conversations shared by applications and device
// interfaces: one-frame registration requests and the system event stream.

// The IPC end of the hub's channel (e.g. "core/system"): its socket file in
// the runtime directory, Channels::IpcEndpoint(channel).
std::string HubChannelAddress(const std::string& channel);

// How long one request waits for the hub's answer and how often it is sent.
struct SHubRequestPolicy {
    int timeoutMs;
    int attempts;
};

// Registrations: the hub answers in a few milliseconds, but it may be busy
// creating channels for other parties, so the wait is generous and a lost
// answer is asked for again rather than waited for without end.
constexpr SHubRequestPolicy kRegistrationPolicy{3000, 3};
// Unregistrations happen while modules are unloaded; the hub cleans up on its
// own when nobody answers, so one bounded attempt is enough.
constexpr SHubRequestPolicy kUnregistrationPolicy{3000, 1};

struct SHubReply {
    bool answered = false;  // false: no answer within any attempt
    std::string text;       // the answer ("OK", "NOK", "OWNED"; see Registration.h)
    int attempt = 0;        // the attempt that was answered, from 1
};

// Sends frame on a new Request socket connecting to address and waits for one
// answer. A socket whose request timed out is closed and a new one sends the
// next attempt: a REQ socket that is still waiting for its reply refuses to
// send again. The send is bounded by the same time-out as the answer, so a
// hub that is gone costs an attempt, never a thread. Each missing answer is
// logged at WARN through log. Messaging errors (zmq::error_t, Exception)
// leave the function.
SHubReply RequestFromHub(const std::string& address, const std::string& frame, const SHubRequestPolicy& policy,
                         Log::ILogClient& log);
// The same with a request of several frames (none of them empty), in order.
SHubReply RequestFromHub(const std::string& address, const std::vector<std::string>& frames,
                         const SHubRequestPolicy& policy, Log::ILogClient& log);

// Replaces message with one received frame and consumes its header; throws
// Exception("ProtocolV1", "incompatible message received") for a frame
// without the header. An empty frame is not taken for a time-out here.
void LoadProtocolFrame(const std::string& frame, Protocols::ProtocolV1& message);

// Receives one message from the system channel and hands each event item in
// it to target.EventHandler(), in order. A frame that is not a message and an
// event that cannot be handled (payload that is not JSON, unknown type or
// value, an exception from a hook) is logged at ERROR and skipped, so that
// one bad event never ends the module's worker.
void DispatchSystemEvents(EventCallbackCommon& target, Socket::ZMQ::Subscribe& subscriber, Log::ILogClient& log);

}  // namespace Modules
}  // namespace Tarnweld
