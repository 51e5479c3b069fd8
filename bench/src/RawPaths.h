#pragma once

// The baselines built from plain libzmq with no hub logic, in the
// benchmark's own process (a context of their own, reached over ipc as the
// hub is).

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Zmq.h"
#include "ZmqClients.h"

namespace Tarnweld::Bench {

// The least any ZeroMQ design needs for the same job: every device PUSHes
// over ipc to one consumer, which publishes the device's event over ipc to
// the subscriber:
//
//   PUSH -ipc-> PULL | consumer thread | PUB -ipc-> SUB
class MinimalReportPath {
public:
    // reportFrames[i] is what device i sends, eventFrames[i] what the
    // consumer publishes for it.
    MinimalReportPath(const std::vector<std::string>& reportFrames, const std::vector<std::string>& eventFrames);
    ~MinimalReportPath();
    MinimalReportPath(const MinimalReportPath&) = delete;
    MinimalReportPath& operator=(const MinimalReportPath&) = delete;

    std::vector<std::string> ReportEndpoints() const;
    static std::string SystemEndpoint();

private:
    ZmqContext context_;
    std::size_t devices_;
    std::thread consumer_;
};

// The minimal path and its devices and subscriber as one set of report
// clients: the path lives exactly as long as the clients that measure it.
class MinimalReportClients : public IReportClients {
public:
    MinimalReportClients(const ZmqContext& clients, const std::vector<std::string>& reportFrames,
                         const std::vector<std::string>& eventFrames);

    std::size_t Devices() const override { return ends_.Devices(); }
    bool Send(std::size_t device) override { return ends_.Send(device); }
    std::optional<std::size_t> Receive(std::chrono::milliseconds timeout) override { return ends_.Receive(timeout); }

private:
    MinimalReportPath path_;  // before the clients: they are closed first
    ZmqReportClients ends_;
};

// An application's request and its reply without the hub:
//
//   REQ -ipc-> [ROUTER | forwarding thread | DEALER] -inproc-> REP,
//
// which answers with a ready reply frame of the hub's reply's size.
class RawRequestPath {
public:
    explicit RawRequestPath(const std::string& replyFrame);
    ~RawRequestPath();
    RawRequestPath(const RawRequestPath&) = delete;
    RawRequestPath& operator=(const RawRequestPath&) = delete;

    static std::string RequestEndpoint();

private:
    ZmqContext context_;
    std::vector<std::thread> threads_;
};

}  // namespace Tarnweld::Bench
