#pragma once

// Paced runs over any report path and the search for the highest rate a
// path sustains. A path is seen from outside as its devices and one
// subscriber see it: a report sent for device i comes back as an event
// naming device i.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "Results.h"

namespace Tarnweld::Bench {

class IReportClients {
public:
    virtual ~IReportClients() = default;
    virtual std::size_t Devices() const = 0;
    // Sends one report of the device. Each device is served by one thread
    // only. False when the path did not take it in time.
    virtual bool Send(std::size_t device) = 0;
    // The device named by the next event; nothing after the time-out.
    virtual std::optional<std::size_t> Receive(std::chrono::milliseconds timeout) = 0;
};

// Sends reports of the first device until an event comes back (the
// subscription and the connections are set up asynchronously), then one of
// every device and drains what follows. False when no event came.
bool Synchronise(IReportClients& clients);

struct SRampPlan {
    std::chrono::milliseconds probe{1000};    // length of a probe while searching
    std::chrono::milliseconds verify{10000};  // length of the run that settles the figure
    double startRate = 2000;                  // reports per second, all devices together
    double maxRate = 1000000;
    unsigned maxDoublings = 10;
    unsigned maxHalvings = 4;
    unsigned bisections = 3;
    // A long run meets more of a shared machine's stalls than the probes
    // did: each next attempt 30 % below the previous. Eight reach down to
    // 8 % of the probes' best; fewer left a loss-prone path (the raw minimum,
    // whose subscriber shares the driver's CPUs) at 0 in some rounds: a
    // figure about the ladder, not the path.
    unsigned verifyAttempts = 8;
};

using CpuReader = std::function<double()>;

// The devices together offer `rate` reports per second for `duration`, sent
// evenly (up to two sender threads); events are matched to their reports.
SPacedRun RunPaced(IReportClients& clients, double rate, std::chrono::milliseconds duration,
                   const CpuReader& serverCpu = {});

// Doubles the offered rate from the plan's start until a probe fails (or
// halves it until one passes), bisects between the last good and the first
// bad rate, then runs the verification at the best rate found; when that
// fails, again lower. While climbing, a probe that fails is run once more
// before it counts: one stall of a shared machine would otherwise end the
// climb early.
SSustained FindSustainedRate(IReportClients& clients, const SRampPlan& plan, const CpuReader& serverCpu = {});

// Open loop: every device's share of `messages` sent as fast as the path
// takes them (up to four sender threads serve the devices round robin);
// events are counted until all arrived or none came for two seconds.
// clientCpuSeconds is this process's CPU time, serverCpuSeconds the one of
// the process under test when serverCpu is given.
SThroughput RunBlast(IReportClients& clients, std::uint64_t messages, const CpuReader& serverCpu = {});

// Sequential round trips of the first device: one report, then its event.
SLatency MeasureRoundTrips(IReportClients& clients, std::uint64_t samples);

}  // namespace Tarnweld::Bench
