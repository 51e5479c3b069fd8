#pragma once

// The measurements shared by the hub and the raw ZeroMQ path: both offer a
// report endpoint per device, a publish endpoint for events and a request
// endpoint, and the benchmark drives them the same way from outside.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Results.h"
#include "Zmq.h"

namespace Tarnweld::Bench {

// Waits until a subscriber on systemEndpoint sees the events of reports sent
// on the first report endpoint (subscriptions travel asynchronously), then
// reports every device once and drains what follows. False when no event
// came back.
bool SynchroniseSubscriber(ZmqSocket& subscriber, std::vector<ZmqSocket>& pushers,
                           const std::vector<std::string>& frames);

// Every device has its own PUSH socket and sends its share of the messages
// as fast as the path takes them (up to four sender threads serve the
// sockets round robin); a subscriber counts
// events until all arrived or none came for two seconds. cpuSeconds, when
// given, reads the CPU time of the process under test.
SThroughput MeasureReportThroughput(const ZmqContext& context, const std::vector<std::string>& reportEndpoints,
                                    const std::vector<std::string>& frames, const std::string& systemEndpoint,
                                    std::uint64_t messages, const std::function<double()>& cpuSeconds = {});

// Sequential round trips: one report, then wait for one event.
SLatency MeasureReportLatency(const ZmqContext& context, const std::string& reportEndpoint, const std::string& frame,
                              const std::string& systemEndpoint, std::uint64_t samples);

// Sequential round trips of one REQ socket.
SLatency MeasureRequestLatency(const ZmqContext& context, const std::string& requestEndpoint, const std::string& frame,
                               std::uint64_t samples);

}  // namespace Tarnweld::Bench
