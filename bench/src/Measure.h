#pragma once

// ZeroMQ-only measurements: the subscriber set-up the footprint's reports
// need, and request round trips (the hub's application channel and the raw
// request path). The report paths are measured through IReportClients
// (Trial.h), the same way on every path.

#include <cstdint>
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

// Sequential round trips of one REQ socket.
SLatency MeasureRequestLatency(const ZmqContext& context, const std::string& requestEndpoint, const std::string& frame,
                               std::uint64_t samples);

}  // namespace Tarnweld::Bench
