#include "ZmqClients.h"

namespace Tarnweld::Bench {

namespace {

// A device whose report the path does not take within this time counts as
// pushed back (and the run as not kept).
constexpr int kSendTimeoutMs = 1000;

}  // namespace

ZmqReportClients::ZmqReportClients(const ZmqContext& context, const std::vector<std::string>& reportEndpoints,
                                   const std::vector<std::string>& reports, const std::vector<std::string>& events,
                                   const std::string& systemEndpoint)
    : reports_(reports), events_(events), subscriber_(context, ZMQ_SUB)
{
    for (std::size_t device = 0; device < events_.size(); ++device) {
        deviceOfEvent_.emplace(events_[device], device);
    }
    subscriber_.Option(ZMQ_RCVHWM, 0).Connect(systemEndpoint);
    pushers_.reserve(reportEndpoints.size());
    for (const auto& endpoint : reportEndpoints) {
        pushers_.emplace_back(context, ZMQ_PUSH).Option(ZMQ_SNDTIMEO, kSendTimeoutMs).Connect(endpoint);
    }
}

bool ZmqReportClients::Send(std::size_t device)
{
    return pushers_[device].Send(reports_[device]);
}

std::optional<std::size_t> ZmqReportClients::Receive(std::chrono::milliseconds timeout)
{
    const int milliseconds = static_cast<int>(timeout.count());
    if (milliseconds != timeoutMs_) {
        subscriber_.Option(ZMQ_RCVTIMEO, milliseconds);
        timeoutMs_ = milliseconds;
    }
    zmq_msg_t message;
    zmq_msg_init(&message);
    int got = -1;
    do {
        got = zmq_msg_recv(&message, subscriber_.Raw(), 0);
    } while (got < 0 && zmq_errno() == EINTR);
    std::optional<std::size_t> device;
    if (got >= 0) {
        const auto found = deviceOfEvent_.find(
            std::string_view(static_cast<const char*>(zmq_msg_data(&message)), zmq_msg_size(&message)));
        // An event naming no device of this run still proves the path works.
        device = found != deviceOfEvent_.end() ? found->second : Devices();
    }
    zmq_msg_close(&message);
    return device;
}

}  // namespace Tarnweld::Bench
