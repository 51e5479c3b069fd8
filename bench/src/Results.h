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
    double clientCpuSeconds = 0;  // the benchmark's own CPU time (senders, subscriber, raw path threads)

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

struct SFootprintPoint {
    unsigned devices = 0;     // devices asked to register
    unsigned registered = 0;  // devices the hub accepted
    std::uint64_t residentKb = 0;
    std::uint64_t anonymousKb = 0;
    std::uint64_t fileKb = 0;
    std::uint64_t threads = 0;
    std::uint64_t descriptors = 0;
    double voluntarySwitchesPerSecond = -1;  // -1: not measured
};

struct SResults {
    bool smoke = false;
    double loadBefore = 0;
    double loadAfter = 0;
    unsigned cpus = 0;
    std::uint64_t messages = 0;
    std::uint64_t latencySamples = 0;
    std::size_t reportBytes = 0;
    std::size_t eventBytes = 0;
    std::size_t replyBytes = 0;

    std::vector<SThroughput> hubThroughput;
    std::vector<SThroughput> rawThroughput;
    std::vector<SThroughput> mqttThroughput;

    SLatency hubReportLatency;
    SLatency rawReportLatency;
    SLatency mqttReportLatency;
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
    double footprintStopSeconds = -1;        // SIGTERM to exit with every footprint device registered
    std::vector<std::pair<std::string, std::uint64_t>> strippedBytes;

    std::vector<std::string> notes;
};

void PrintTable(const SResults& results, std::ostream& out);
std::string ToJson(const SResults& results);

}  // namespace Tarnweld::Bench
