#pragma once

// The physical limit of the hub's socket hops, built from plain libzmq with
// no hub logic, in the benchmark's own process (its own context, reached
// over ipc as the hub is):
//
//   report:  PUSH -ipc-> [PULL | forwarding thread | PUSH] -inproc-> PULL,
//            one receiving thread per device that publishes a ready event
//            frame: PUB -inproc-> [XSUB | forwarding thread | XPUB] -ipc-> SUB
//   request: REQ -ipc-> [ROUTER | forwarding thread | DEALER] -inproc-> REP,
//            which answers with a ready reply frame.
//
// These are the hub's hops for one device: the per-device report channel,
// the device's poll thread, the system channel, and an application's
// request channel with its poll thread.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Zmq.h"

namespace Tarnweld::Bench {

class RawReportPath {
public:
    // eventFrames[i] is what device i's receiver publishes per report.
    explicit RawReportPath(const std::vector<std::string>& eventFrames);
    ~RawReportPath();
    RawReportPath(const RawReportPath&) = delete;
    RawReportPath& operator=(const RawReportPath&) = delete;

    std::vector<std::string> ReportEndpoints() const;
    static std::string SystemEndpoint();

private:
    void Stop();

    ZmqContext context_;
    std::size_t devices_;
    std::vector<std::thread> threads_;
};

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
