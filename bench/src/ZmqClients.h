#pragma once

// Devices and a subscriber of a ZeroMQ report path (the hub or a baseline):
// a PUSH socket per device on its report endpoint, a SUB on the endpoint
// the events are published on.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Trial.h"
#include "Zmq.h"

namespace Tarnweld::Bench {

class ZmqReportClients : public IReportClients {
public:
    // reports[i] goes to reportEndpoints[i]; events[i] is the event that
    // names device i.
    ZmqReportClients(const ZmqContext& context, const std::vector<std::string>& reportEndpoints,
                     const std::vector<std::string>& reports, const std::vector<std::string>& events,
                     const std::string& systemEndpoint);

    std::size_t Devices() const override { return pushers_.size(); }
    bool Send(std::size_t device) override;
    std::optional<std::size_t> Receive(std::chrono::milliseconds timeout) override;

private:
    std::vector<std::string> reports_;
    std::vector<std::string> events_;
    std::unordered_map<std::string_view, std::size_t> deviceOfEvent_;
    std::vector<ZmqSocket> pushers_;
    ZmqSocket subscriber_;
    int timeoutMs_ = -2;
};

}  // namespace Tarnweld::Bench
