#pragma once

// What one benchmark run measured, and its table and JSON forms.

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace Tarnweld::Bench {

struct SThroughput {
    unsigned devices = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    double seconds = 0;
    double serverCpuSeconds = -1;  // CPU time of the hub or broker process during the run; -1: none
    double clientCpuSeconds = 0;   // the benchmark's own CPU time (senders, subscriber, raw path threads)

    double CpuPerMessageUs(double cpuSeconds) const
    {
        return received > 0 ? cpuSeconds * 1e6 / static_cast<double>(received) : 0;
    }
    double TotalCpuSeconds() const { return clientCpuSeconds + (serverCpuSeconds > 0 ? serverCpuSeconds : 0); }

    double Rate() const { return seconds > 0 ? static_cast<double>(received) / seconds : 0; }
};

struct SLatency {
    std::uint64_t samples = 0;
    std::uint64_t lost = 0;
    double p50Us = 0;
    double p99Us = 0;
    double maxUs = 0;
};

// Percentiles of round trips given in microseconds.
SLatency Summarise(std::vector<double> microseconds, std::uint64_t lost);

// One paced run: the devices together offer a fixed rate of reports for a
// fixed time, spread evenly over them; every event is matched to its report.
struct SPacedRun {
    unsigned devices = 0;
    double offeredPerSecond = 0;
    double seconds = 0;  // how long the reports were offered
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    double sentPerSecond = 0;      // what the senders achieved; below the offer when the path pushed back
    double tailMs = 0;             // the last event after the last report: the backlog left at the end
    SLatency latency;              // report -> event of every matched event
    double serverCpuSeconds = -1;  // CPU time of the hub or broker during the run; -1: none
    bool sustained = false;        // no loss, the offer kept, no backlog left

    std::uint64_t Lost() const { return sent > received ? sent - received : 0; }
};

// The highest offered rate a path sustained for the full verification time
// with zero loss, found by doubling and then bisecting short probes.
struct SSustained {
    unsigned devices = 0;
    double rate = 0;     // 0: no rate was sustained
    SPacedRun verified;  // the full-length run at that rate (or the last that failed)
    unsigned trials = 0;
    std::uint64_t lostInSearch = 0;  // reports lost over every trial of the search
};

// Everything measured on one path: the hub, a baseline or the broker.
struct SPath {
    std::string key;                    // in the JSON
    std::string label;                  // in the table and the chart
    std::vector<SSustained> sustained;  // per device count
    std::vector<SPacedRun> steady;      // at the steady rate, per device count
    std::vector<SThroughput> blast;     // open loop: everything sent as fast as the senders go
    SLatency roundTrip;                 // sequential report -> event round trips, one device
    bool hasRoundTrip = false;

    const SSustained* Sustained(unsigned devices) const;
    const SPacedRun* Steady(unsigned devices) const;
};

struct SFootprintPoint {
    unsigned devices = 0;     // devices asked to register
    unsigned registered = 0;  // devices the hub accepted
    std::uint64_t residentKb = 0;
    std::uint64_t anonymousKb = 0;     // RssAnon: private anonymous resident memory
    std::uint64_t privateDirtyKb = 0;  // smaps_rollup Private_Dirty
    std::uint64_t fileKb = 0;
    std::uint64_t threads = 0;
    std::uint64_t descriptors = 0;
    double voluntarySwitchesPerSecond = -1;  // -1: not measured
};

// A goal, the figure measured against it and whether it was met.
struct SGoal {
    std::string name;
    std::string goal;
    std::string figure;
    double value = 0;
    bool measured = false;
    bool met = false;
};

struct SResults {
    bool smoke = false;
    std::string hubProgram;
    double loadBefore = 0;
    double loadAfter = 0;
    int nice = 0;  // the nice value the driver, the hubs and the broker ran with
    unsigned cpus = 0;
    std::uint64_t messages = 0;
    std::uint64_t latencySamples = 0;
    std::size_t reportBytes = 0;
    std::size_t eventBytes = 0;
    std::size_t replyBytes = 0;
    double steadyRate = 0;
    double verifySeconds = 0;
    double probeSeconds = 0;

    // hub, raw ZeroMQ minimum, raw ZeroMQ with the hub's hops, mosquitto
    std::vector<SPath> paths;

    SLatency hubRequestLatency;
    SLatency rawRequestLatency;
    // A card placed on the emulated NFC reader -> the reader device's event.
    SLatency nfcTapLatency;
    int nfcSelectDelayMs = -1;  // the module's select delay, included in the figure; -1: not measured
    // A card placed on the emulated NFC reader -> its POST /iot/activity at
    // the TNA service simulator (di-pn532, di-securebeacon, app-tna).
    SLatency tnaTapLatency;
    bool tnaMeasured = false;

    std::vector<SFootprintPoint> footprint;  // idle first
    double registrationSeconds = -1;         // registering every footprint device, one request each
    double footprintStopSeconds = -1;        // SIGTERM to exit with every footprint device registered
    std::vector<std::pair<std::string, std::uint64_t>> strippedBytes;

    std::vector<std::string> notes;

    const SPath* Path(const std::string& key) const;
};

// Every goal with its figure, in the order they are printed.
std::vector<SGoal> Goals(const SResults& results);

void PrintTable(const SResults& results, std::ostream& out);
std::string ToJson(const SResults& results);

}  // namespace Tarnweld::Bench
