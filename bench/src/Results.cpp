#include "Results.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>
#include <utility>

namespace Tarnweld::Bench {

namespace {

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// Goals the hub is measured against.
constexpr double kGoalHubOverMinimal = 0.5;
constexpr double kGoalHubOverMqtt = 2.0;
constexpr double kGoalReportP99Us = 1000;
constexpr double kGoalRequestP99Us = 1000;
constexpr double kGoalIdleAnonymousKb = 4 * 1024;
constexpr double kGoalPerDeviceKb = 20;
constexpr double kGoalIdleSwitchesPerSecond = 50;
constexpr double kGoalRegistrationSeconds = 5;
constexpr double kGoalStopSeconds = 12.5;

std::string Format(const char* pattern, double value)
{
    char text[96];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string Verdict(const SGoal& goal)
{
    return !goal.measured ? "not measured" : goal.met ? "met" : "MISSED";
}

double PerDeviceKb(const SFootprintPoint& from, const SFootprintPoint& to)
{
    if (to.registered <= from.registered) {
        return 0;
    }
    return (static_cast<double>(to.anonymousKb) - static_cast<double>(from.anonymousKb)) /
           static_cast<double>(to.registered - from.registered);
}

std::vector<unsigned> DeviceCounts(const SResults& results)
{
    std::vector<unsigned> counts;
    for (const auto& path : results.paths) {
        for (const auto& run : path.sustained) {
            if (std::find(counts.begin(), counts.end(), run.devices) == counts.end()) {
                counts.push_back(run.devices);
            }
        }
        for (const auto& run : path.steady) {
            if (std::find(counts.begin(), counts.end(), run.devices) == counts.end()) {
                counts.push_back(run.devices);
            }
        }
    }
    std::sort(counts.begin(), counts.end());
    return counts;
}

// Over the rounds: the figure `of` takes from every run.
template <typename TRun, typename TFigure>
SSpread SpreadOf(const std::vector<const TRun*>& runs, TFigure of)
{
    std::vector<double> values;
    for (const auto* run : runs) {
        values.push_back(of(*run));
    }
    return Spread(std::move(values));
}

SSpread SustainedRates(const SPath* path, unsigned devices)
{
    if (path == nullptr) {
        return {};
    }
    return SpreadOf(path->Sustained(devices), [](const SSustained& run) { return run.rate; });
}

double CpuPerReportUs(const SPacedRun& run)
{
    return run.serverCpuSeconds >= 0 && run.received > 0
               ? run.serverCpuSeconds * 1e6 / static_cast<double>(run.received)
               : -1;
}

double BlastLostPercent(const SThroughput& run)
{
    return run.sent > 0 ? 100.0 * static_cast<double>(run.sent - std::min(run.sent, run.received)) /
                              static_cast<double>(run.sent)
                        : 0.0;
}

// "median [lowest-highest]", or the median alone when one round measured it.
std::string SpreadText(const char* pattern, const SSpread& spread)
{
    if (spread.rounds == 0) {
        return "-";
    }
    std::string text = Format(pattern, spread.median);
    if (spread.rounds > 1) {
        text += " [" + Format(pattern, spread.low) + "-" + Format(pattern, spread.high) + "]";
    }
    return text;
}

void WriteSpread(Writer& writer, const char* key, const SSpread& spread)
{
    writer.Key(key);
    writer.StartObject();
    writer.Key("rounds");
    writer.Uint64(spread.rounds);
    writer.Key("median");
    writer.Double(spread.median);
    writer.Key("low");
    writer.Double(spread.low);
    writer.Key("high");
    writer.Double(spread.high);
    writer.EndObject();
}

std::uint64_t SteadyLost(const std::vector<const SPacedRun*>& runs)
{
    std::uint64_t lost = 0;
    for (const auto* run : runs) {
        lost += run->Lost();
    }
    return lost;
}

void LatencyRow(std::ostream& out, const std::string& name, const SLatency& latency, const std::string& goal)
{
    char line[256];
    std::snprintf(line, sizeof line, "  %-44s %9.1f %9.1f %9.1f %7llu %5llu  %s\n", name.c_str(), latency.p50Us,
                  latency.p99Us, latency.maxUs, static_cast<unsigned long long>(latency.samples),
                  static_cast<unsigned long long>(latency.lost), goal.c_str());
    out << line;
}

void WriteLatency(Writer& writer, const char* key, const SLatency& latency)
{
    writer.Key(key);
    writer.StartObject();
    writer.Key("samples");
    writer.Uint64(latency.samples);
    writer.Key("lost");
    writer.Uint64(latency.lost);
    writer.Key("p50_us");
    writer.Double(latency.p50Us);
    writer.Key("p99_us");
    writer.Double(latency.p99Us);
    writer.Key("max_us");
    writer.Double(latency.maxUs);
    writer.EndObject();
}

void WritePaced(Writer& writer, const SPacedRun& run)
{
    writer.StartObject();
    writer.Key("round");
    writer.Uint(run.round);
    writer.Key("devices");
    writer.Uint(run.devices);
    writer.Key("offered_per_second");
    writer.Double(run.offeredPerSecond);
    writer.Key("seconds");
    writer.Double(run.seconds);
    writer.Key("sent");
    writer.Uint64(run.sent);
    writer.Key("received");
    writer.Uint64(run.received);
    writer.Key("lost");
    writer.Uint64(run.Lost());
    writer.Key("sent_per_second");
    writer.Double(run.sentPerSecond);
    writer.Key("tail_ms");
    writer.Double(run.tailMs);
    WriteLatency(writer, "latency", run.latency);
    if (run.serverCpuSeconds >= 0) {
        writer.Key("server_cpu_us_per_report");
        writer.Double(run.received > 0 ? run.serverCpuSeconds * 1e6 / static_cast<double>(run.received) : 0);
    }
    writer.Key("sustained");
    writer.Bool(run.sustained);
    writer.EndObject();
}

void WriteBlast(Writer& writer, const std::vector<SThroughput>& runs)
{
    writer.Key("open_loop_blast");
    writer.StartArray();
    for (const auto& run : runs) {
        writer.StartObject();
        writer.Key("round");
        writer.Uint(run.round);
        writer.Key("devices");
        writer.Uint(run.devices);
        writer.Key("sent");
        writer.Uint64(run.sent);
        writer.Key("received");
        writer.Uint64(run.received);
        writer.Key("seconds");
        writer.Double(run.seconds);
        writer.Key("messages_per_second");
        writer.Double(run.Rate());
        if (run.serverCpuSeconds >= 0) {
            writer.Key("server_cpu_us_per_message");
            writer.Double(run.CpuPerMessageUs(run.serverCpuSeconds));
        }
        writer.Key("total_cpu_us_per_message");
        writer.Double(run.CpuPerMessageUs(run.TotalCpuSeconds()));
        writer.EndObject();
    }
    writer.EndArray();
}

}  // namespace

namespace {

template <typename TRun>
std::vector<const TRun*> AtDevices(const std::vector<TRun>& runs, unsigned devices)
{
    std::vector<const TRun*> found;
    for (const auto& run : runs) {
        if (run.devices == devices) {
            found.push_back(&run);
        }
    }
    return found;
}

}  // namespace

std::vector<const SSustained*> SPath::Sustained(unsigned devices) const
{
    return AtDevices(sustained, devices);
}

std::vector<const SPacedRun*> SPath::Steady(unsigned devices) const
{
    return AtDevices(steady, devices);
}

std::vector<const SThroughput*> SPath::Blast(unsigned devices) const
{
    return AtDevices(blast, devices);
}

const SSustained* SPath::Sustained(unsigned devices, unsigned round) const
{
    for (const auto& run : sustained) {
        if (run.devices == devices && run.round == round) {
            return &run;
        }
    }
    return nullptr;
}

SSpread Spread(std::vector<double> values)
{
    SSpread spread;
    spread.rounds = values.size();
    if (values.empty()) {
        return spread;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    spread.median = values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    spread.low = values.front();
    spread.high = values.back();
    return spread;
}

SRatio RatioOfRates(const SResults& results, const std::string& numerator, const std::string& denominator,
                    unsigned devices)
{
    SRatio ratio;
    ratio.devices = devices;
    const SPath* over = results.Path(numerator);
    const SPath* under = results.Path(denominator);
    if (over == nullptr || under == nullptr) {
        return ratio;
    }
    // Both rates of a round were measured minutes apart at most, under the
    // same load; a ratio across rounds would mix two machines' states.
    for (unsigned round = 0; round < results.rounds; ++round) {
        const SSustained* top = over->Sustained(devices, round);
        const SSustained* bottom = under->Sustained(devices, round);
        if (top != nullptr && bottom != nullptr && bottom->rate > 0) {
            ratio.perRound.push_back(top->rate / bottom->rate);
        }
    }
    ratio.spread = Spread(ratio.perRound);
    return ratio;
}

const SPath* SResults::Path(const std::string& key) const
{
    for (const auto& path : paths) {
        if (path.key == key) {
            return &path;
        }
    }
    return nullptr;
}

SLatency Summarise(std::vector<double> microseconds, std::uint64_t lost)
{
    SLatency latency;
    latency.samples = microseconds.size();
    latency.lost = lost;
    if (microseconds.empty()) {
        return latency;
    }
    std::sort(microseconds.begin(), microseconds.end());
    // Nearest rank: the smallest sample that at least p of all samples do not exceed.
    const auto rank = [&](double fraction) {
        const auto index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(microseconds.size())));
        return microseconds[std::min(microseconds.size(), std::max<std::size_t>(index, 1)) - 1];
    };
    latency.p50Us = rank(0.50);
    latency.p99Us = rank(0.99);
    latency.maxUs = microseconds.back();
    return latency;
}

std::vector<SGoal> Goals(const SResults& results)
{
    std::vector<SGoal> goals;
    const auto add = [&](const std::string& name, const std::string& goal, bool measured, double value,
                         const std::string& figure, bool met) {
        goals.push_back(SGoal{name, goal, figure, value, measured, measured && met});
    };
    const SPath* hub = results.Path("hub");
    for (const unsigned devices : DeviceCounts(results)) {
        const std::string at = " at " + std::to_string(devices) + (devices == 1 ? " device" : " devices");
        if (hub == nullptr || hub->Sustained(devices).empty()) {
            continue;
        }
        // The median of the rounds' own ratios, their spread beside it.
        for (const auto& [key, name, goal, bound] :
             {std::tuple<const char*, const char*, const char*, double>{"raw_minimal", "raw ZeroMQ minimum", ">= 0.5",
                                                                        kGoalHubOverMinimal},
              std::tuple<const char*, const char*, const char*, double>{"mosquitto", "mosquitto", ">= 2",
                                                                        kGoalHubOverMqtt}}) {
            const SRatio ratio = RatioOfRates(results, "hub", key, devices);
            add(std::string("report path hub / ") + name + at, goal, ratio.spread.rounds > 0, ratio.spread.median,
                SpreadText("%.2f", ratio.spread) + " (" + std::to_string(ratio.spread.rounds) + " rounds)",
                ratio.spread.median >= bound);
        }
    }
    if (hub != nullptr) {
        for (const unsigned devices : DeviceCounts(results)) {
            const auto runs = hub->Steady(devices);
            if (runs.empty()) {
                continue;
            }
            const std::string at = Format(" at %.0f reports/s, ", runs.front()->offeredPerSecond) +
                                   std::to_string(devices) + (devices == 1 ? " device" : " devices");
            const SSpread p99 = SpreadOf(runs, [](const SPacedRun& run) { return run.latency.p99Us; });
            bool sampled = true;
            std::uint64_t sent = 0;
            for (const auto* run : runs) {
                sampled = sampled && run->latency.samples > 0;
                sent += run->sent;
            }
            add("p99 report -> event" + at, "< 1 ms", sampled, p99.median, SpreadText("%.0f", p99) + " us",
                p99.median < kGoalReportP99Us);
            // Zero loss holds only when no round lost a report.
            const std::uint64_t lost = SteadyLost(runs);
            add("reports lost" + at, "0", sent > 0, static_cast<double>(lost),
                std::to_string(lost) + " of " + std::to_string(sent), lost == 0);
        }
    }
    add("p99 application request -> cached device", "< 1 ms", results.hubRequestLatency.samples > 0,
        results.hubRequestLatency.p99Us, Format("%.0f us", results.hubRequestLatency.p99Us),
        results.hubRequestLatency.p99Us < kGoalRequestP99Us);
    if (!results.footprint.empty()) {
        std::string figure;
        bool fixed = true;
        for (const auto& point : results.footprint) {
            figure += (figure.empty() ? "" : " / ") + std::to_string(point.threads);
            fixed = fixed && point.threads == results.footprint.front().threads;
        }
        std::string counts;
        for (const auto& point : results.footprint) {
            counts += (counts.empty() ? "" : "/") + std::to_string(point.registered);
        }
        add("hub threads at " + counts + " devices", "fixed", true,
            static_cast<double>(results.footprint.back().threads), figure, fixed);
        const auto& idle = results.footprint.front();
        add("private anonymous memory of the idle hub", "< 4 MB", true, static_cast<double>(idle.anonymousKb),
            Format("%.2f MB", static_cast<double>(idle.anonymousKb) / 1024.0) +
                Format(" (Private_Dirty %.2f MB)", static_cast<double>(idle.privateDirtyKb) / 1024.0),
            static_cast<double>(idle.anonymousKb) < kGoalIdleAnonymousKb);
        const auto& last = results.footprint.back();
        if (results.footprint.size() > 1) {
            const double perDevice = PerDeviceKb(idle, last);
            add("private memory per device (" + std::to_string(last.registered) + " devices)", "< 20 KB", true,
                perDevice, Format("%.1f KB", perDevice), perDevice < kGoalPerDeviceKb);
            add("idle wake-ups with " + std::to_string(last.registered) + " devices", "<= 50 /s",
                last.voluntarySwitchesPerSecond >= 0, last.voluntarySwitchesPerSecond,
                Format("%.1f voluntary switches/s", last.voluntarySwitchesPerSecond),
                last.voluntarySwitchesPerSecond <= kGoalIdleSwitchesPerSecond);
            add("registration of " + std::to_string(last.registered) + " devices", "< 5 s",
                results.registrationSeconds >= 0, results.registrationSeconds,
                Format("%.2f s", results.registrationSeconds), results.registrationSeconds < kGoalRegistrationSeconds);
            add("stop with " + std::to_string(last.registered) + " devices (SIGTERM to exit)", "< 12.5 s",
                results.footprintStopSeconds >= 0, results.footprintStopSeconds,
                Format("%.2f s", results.footprintStopSeconds), results.footprintStopSeconds < kGoalStopSeconds);
        }
    }
    return goals;
}

void PrintTable(const SResults& results, std::ostream& out)
{
    char line[400];
    out << "\nTarnweld hub benchmark (" << (results.smoke ? "smoke run, tiny counts: figures mean nothing" : "full run")
        << "; " << results.cpus << " CPUs; load average " << Format("%.2f", results.loadBefore) << " before, "
        << Format("%.2f", results.loadAfter) << " after; nice " << results.nice << ")\n";
    out << "hub: " << results.hubProgram << "\n";
    out << "payload: report " << results.reportBytes << " B (one device, 4 states), device event " << results.eventBytes
        << " B (what every path's subscriber receives per report), cached-device reply " << results.replyBytes
        << " B\n";
    out << "method: the paths take turns in " << results.rounds
        << " interleaved rounds; figures are medians over the rounds with [lowest-highest] beside them\n";

    const SPath* hub = results.Path("hub");
    const SPath* minimal = results.Path("raw_minimal");
    const SPath* mqtt = results.Path("mosquitto");
    const auto counts = DeviceCounts(results);

    out << "\n1. Sustained report rate, reports/s: the highest offered rate kept for "
        << Format("%g s", results.verifySeconds) << " with zero loss (doubling, then bisecting "
        << Format("%g s", results.probeSeconds) << " probes; while climbing, a probe not kept is run once more)\n";
    std::snprintf(line, sizeof line, "  %-7s %-23s %-23s %-23s %-17s %-17s %8s %9s\n", "devices", "hub", "raw minimum",
                  "mosquitto", "hub/min", "hub/mosq", "lost*", "hub CPU");
    out << line;
    for (const unsigned devices : counts) {
        std::uint64_t lost = 0;
        for (const auto* path : {hub, minimal, mqtt}) {
            if (path != nullptr) {
                for (const auto* run : path->Sustained(devices)) {
                    lost += run->lostInSearch;
                }
            }
        }
        const SSpread hubCpu =
            hub != nullptr ? SpreadOf(hub->Sustained(devices),
                                      [](const SSustained& run) { return std::max(0.0, CpuPerReportUs(run.verified)); })
                           : SSpread{};
        std::snprintf(line, sizeof line, "  %-7u %-23s %-23s %-23s %-17s %-17s %8llu %6.1f us\n", devices,
                      SpreadText("%.0f", SustainedRates(hub, devices)).c_str(),
                      SpreadText("%.0f", SustainedRates(minimal, devices)).c_str(),
                      SpreadText("%.0f", SustainedRates(mqtt, devices)).c_str(),
                      SpreadText("%.2f", RatioOfRates(results, "hub", "raw_minimal", devices).spread).c_str(),
                      SpreadText("%.2f", RatioOfRates(results, "hub", "mosquitto", devices).spread).c_str(),
                      static_cast<unsigned long long>(lost), hubCpu.median);
        out << line;
    }
    out << "  goals: hub/min >= 0.5, hub/mosq >= 2 (the median of each round's own ratio). lost*: reports lost over"
           " every probe of every search (probes above the sustained rate lose reports by design); hub CPU: per"
           " report in the verified run\n";

    out << "\n2. Steady " << Format("%.0f", results.steadyRate) << " reports/s for "
        << Format("%g s", results.verifySeconds)
        << " per round, report -> event latency in microseconds and loss (sent and lost: all rounds)\n";
    std::snprintf(line, sizeof line, "  %-16s %7s %9s %-22s %9s %8s %8s %9s\n", "path", "devices", "p50", "p99", "max",
                  "sent", "lost", "CPU us");
    out << line;
    for (const auto* path : {hub, minimal, mqtt}) {
        if (path == nullptr) {
            continue;
        }
        for (const unsigned devices : counts) {
            const auto runs = path->Steady(devices);
            if (runs.empty()) {
                continue;
            }
            std::uint64_t sent = 0;
            double highest = 0;
            for (const auto* run : runs) {
                sent += run->sent;
                highest = std::max(highest, run->latency.maxUs);
            }
            const SSpread cpu = SpreadOf(runs, [](const SPacedRun& run) { return CpuPerReportUs(run); });
            std::snprintf(
                line, sizeof line, "  %-16s %7u %9.1f %-22s %9.1f %8llu %8llu %9s\n", path->label.c_str(), devices,
                SpreadOf(runs, [](const SPacedRun& run) { return run.latency.p50Us; }).median,
                SpreadText("%.1f", SpreadOf(runs, [](const SPacedRun& run) { return run.latency.p99Us; })).c_str(),
                highest, static_cast<unsigned long long>(sent), static_cast<unsigned long long>(SteadyLost(runs)),
                cpu.median >= 0 ? Format("%.1f", cpu.median).c_str() : "-");
            out << line;
        }
    }

    out << "\n3. Open-loop blast (second figure): " << results.messages
        << " reports per round sent as fast as the senders go, events/s received and the share lost\n";
    std::snprintf(line, sizeof line, "  %-16s %7s %-26s %-22s %12s\n", "path", "devices", "received/s", "lost %",
                  "CPU us/msg");
    out << line;
    for (const auto* path : {hub, minimal, mqtt}) {
        if (path == nullptr) {
            continue;
        }
        for (const unsigned devices : counts) {
            const auto runs = path->Blast(devices);
            if (runs.empty()) {
                continue;
            }
            std::snprintf(line, sizeof line, "  %-16s %7u %-26s %-22s %12.1f\n", path->label.c_str(), devices,
                          SpreadText("%.0f", SpreadOf(runs, [](const SThroughput& run) { return run.Rate(); })).c_str(),
                          SpreadText("%.2f", SpreadOf(runs, BlastLostPercent)).c_str(),
                          SpreadOf(runs, [](const SThroughput& run) {
                              return run.CpuPerMessageUs(run.TotalCpuSeconds());
                          }).median);
            out << line;
        }
    }

    out << "\n4. Latency of single round trips, microseconds (report -> event: medians over the rounds, n and lost"
           " summed)\n";
    std::snprintf(line, sizeof line, "  %-44s %9s %9s %9s %7s %5s  %s\n", "path", "p50", "p99", "max", "n", "lost", "");
    out << line;
    for (const auto* path : {hub, minimal, mqtt}) {
        if (path == nullptr || path->roundTrips.empty()) {
            continue;
        }
        std::vector<double> p50;
        std::vector<double> p99;
        SLatency summary;
        for (const auto& latency : path->roundTrips) {
            p50.push_back(latency.p50Us);
            p99.push_back(latency.p99Us);
            summary.maxUs = std::max(summary.maxUs, latency.maxUs);
            summary.samples += latency.samples;
            summary.lost += latency.lost;
        }
        const SSpread p99Spread = Spread(p99);
        summary.p50Us = Spread(p50).median;
        summary.p99Us = p99Spread.median;
        LatencyRow(out, "report -> event: " + path->label, summary, "p99 " + SpreadText("%.1f", p99Spread));
    }
    LatencyRow(out, "request -> cached device: hub", results.hubRequestLatency, "goal p99 < 1 ms");
    LatencyRow(out, "request -> reply: raw REQ/ROUTER/DEALER/REP", results.rawRequestLatency, "");
    if (results.nfcSelectDelayMs >= 0) {
        LatencyRow(out, "card placed -> event: di-pn532", results.nfcTapLatency,
                   "select delay " + std::to_string(results.nfcSelectDelayMs) + " ms included");
    }
    if (results.tnaMeasured) {
        LatencyRow(out, "card placed -> POST: app-tna", results.tnaTapLatency,
                   "fixed waits inside: tag-scan beep 120 ms, queue pass 0-100 ms");
    }

    out << "\n5. Footprint of an idle hub (memory from /proc/<pid>/status and smaps_rollup; switches summed over all"
           " threads)\n";
    std::snprintf(line, sizeof line, "  %-8s %10s %11s %9s %13s %9s %8s %12s %16s\n", "devices", "registered",
                  "resident KB", "anon KB", "priv dirty KB", "file KB", "threads", "descriptors", "vol. switches/s");
    out << line;
    for (const auto& point : results.footprint) {
        std::snprintf(
            line, sizeof line, "  %-8u %10u %11llu %9llu %13llu %9llu %8llu %12llu %16s\n", point.devices,
            point.registered, static_cast<unsigned long long>(point.residentKb),
            static_cast<unsigned long long>(point.anonymousKb), static_cast<unsigned long long>(point.privateDirtyKb),
            static_cast<unsigned long long>(point.fileKb), static_cast<unsigned long long>(point.threads),
            static_cast<unsigned long long>(point.descriptors),
            point.voluntarySwitchesPerSecond < 0 ? "-" : Format("%.1f", point.voluntarySwitchesPerSecond).c_str());
        out << line;
    }
    if (results.registrationSeconds >= 0) {
        out << "  registration of " << (results.footprint.empty() ? 0 : results.footprint.back().registered)
            << " devices: " << Format("%.2f s", results.registrationSeconds) << "\n";
    }
    if (results.footprintStopSeconds >= 0) {
        out << "  stop (SIGTERM to exit): " << Format("%.2f s", results.footprintStopSeconds) << "\n";
    }

    out << "\n   Stripped sizes (host build, x86-64)\n";
    std::uint64_t total = 0;
    for (const auto& [name, bytes] : results.strippedBytes) {
        std::snprintf(line, sizeof line, "  %-32s %10llu B\n", name.c_str(), static_cast<unsigned long long>(bytes));
        out << line;
        total += bytes;
    }
    std::snprintf(line, sizeof line, "  %-32s %10llu B\n", "total", static_cast<unsigned long long>(total));
    out << line;

    out << "\n6. Goals\n";
    for (const auto& goal : Goals(results)) {
        std::snprintf(line, sizeof line, "  %-56s %-9s %-44s %s\n", goal.name.c_str(), goal.goal.c_str(),
                      goal.figure.c_str(), Verdict(goal).c_str());
        out << line;
    }

    for (const auto& note : results.notes) {
        out << "note: " << note << "\n";
    }
    out << std::flush;
}

std::string ToJson(const SResults& results)
{
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("smoke");
    writer.Bool(results.smoke);
    writer.Key("hub_program");
    writer.String(results.hubProgram.c_str());
    writer.Key("cpus");
    writer.Uint(results.cpus);
    writer.Key("load_average_before");
    writer.Double(results.loadBefore);
    writer.Key("load_average_after");
    writer.Double(results.loadAfter);
    writer.Key("nice");
    writer.Int(results.nice);
    writer.Key("blast_messages_per_run");
    writer.Uint64(results.messages);
    writer.Key("steady_rate");
    writer.Double(results.steadyRate);
    writer.Key("verify_seconds");
    writer.Double(results.verifySeconds);
    writer.Key("probe_seconds");
    writer.Double(results.probeSeconds);
    writer.Key("report_bytes");
    writer.Uint64(results.reportBytes);
    writer.Key("event_bytes");
    writer.Uint64(results.eventBytes);
    writer.Key("reply_bytes");
    writer.Uint64(results.replyBytes);
    writer.Key("rounds");
    writer.Uint(results.rounds);

    writer.Key("paths");
    writer.StartObject();
    for (const auto& path : results.paths) {
        writer.Key(path.key.c_str());
        writer.StartObject();
        writer.Key("label");
        writer.String(path.label.c_str());
        writer.Key("sustained");
        writer.StartArray();
        for (const auto& run : path.sustained) {
            writer.StartObject();
            writer.Key("round");
            writer.Uint(run.round);
            writer.Key("devices");
            writer.Uint(run.devices);
            writer.Key("reports_per_second");
            writer.Double(run.rate);
            writer.Key("trials");
            writer.Uint(run.trials);
            writer.Key("lost_in_search");
            writer.Uint64(run.lostInSearch);
            writer.Key("verified");
            WritePaced(writer, run.verified);
            writer.EndObject();
        }
        writer.EndArray();
        writer.Key("steady");
        writer.StartArray();
        for (const auto& run : path.steady) {
            WritePaced(writer, run);
        }
        writer.EndArray();
        WriteBlast(writer, path.blast);
        writer.Key("round_trips");
        writer.StartArray();
        for (std::size_t round = 0; round < path.roundTrips.size(); ++round) {
            writer.StartObject();
            writer.Key("round");
            writer.Uint64(round);
            WriteLatency(writer, "latency", path.roundTrips[round]);
            writer.EndObject();
        }
        writer.EndArray();
        // The figures of the table: medians over the rounds and their spread.
        writer.Key("medians");
        writer.StartArray();
        for (const unsigned devices : DeviceCounts(results)) {
            writer.StartObject();
            writer.Key("devices");
            writer.Uint(devices);
            WriteSpread(writer, "sustained_reports_per_second", SustainedRates(&path, devices));
            const auto steady = path.Steady(devices);
            WriteSpread(writer, "steady_p50_us",
                        SpreadOf(steady, [](const SPacedRun& run) { return run.latency.p50Us; }));
            WriteSpread(writer, "steady_p99_us",
                        SpreadOf(steady, [](const SPacedRun& run) { return run.latency.p99Us; }));
            writer.Key("steady_lost");
            writer.Uint64(SteadyLost(steady));
            const auto blast = path.Blast(devices);
            WriteSpread(writer, "blast_received_per_second",
                        SpreadOf(blast, [](const SThroughput& run) { return run.Rate(); }));
            WriteSpread(writer, "blast_lost_percent", SpreadOf(blast, BlastLostPercent));
            writer.EndObject();
        }
        writer.EndArray();
        std::vector<double> p50;
        std::vector<double> p99;
        for (const auto& latency : path.roundTrips) {
            p50.push_back(latency.p50Us);
            p99.push_back(latency.p99Us);
        }
        WriteSpread(writer, "round_trip_p50_us", Spread(p50));
        WriteSpread(writer, "round_trip_p99_us", Spread(p99));
        writer.EndObject();
    }
    writer.EndObject();

    // Ratios of sustained rates, round by round.
    writer.Key("ratios");
    writer.StartArray();
    for (const unsigned devices : DeviceCounts(results)) {
        for (const auto& [key, denominator] :
             {std::pair<const char*, const char*>{"hub_over_raw_minimal", "raw_minimal"},
              std::pair<const char*, const char*>{"hub_over_mosquitto", "mosquitto"}}) {
            const SRatio ratio = RatioOfRates(results, "hub", denominator, devices);
            writer.StartObject();
            writer.Key("name");
            writer.String(key);
            writer.Key("devices");
            writer.Uint(devices);
            writer.Key("per_round");
            writer.StartArray();
            for (const double value : ratio.perRound) {
                writer.Double(value);
            }
            writer.EndArray();
            WriteSpread(writer, "spread", ratio.spread);
            writer.EndObject();
        }
    }
    writer.EndArray();

    writer.Key("latency");
    writer.StartObject();
    WriteLatency(writer, "hub_request_to_cached_device", results.hubRequestLatency);
    WriteLatency(writer, "raw_request_to_reply", results.rawRequestLatency);
    if (results.nfcSelectDelayMs >= 0) {
        WriteLatency(writer, "nfc_card_to_event", results.nfcTapLatency);
        writer.Key("nfc_select_delay_ms");
        writer.Int(results.nfcSelectDelayMs);
    }
    if (results.tnaMeasured) {
        WriteLatency(writer, "tna_card_to_post", results.tnaTapLatency);
    }
    writer.EndObject();

    writer.Key("footprint");
    writer.StartArray();
    for (const auto& point : results.footprint) {
        writer.StartObject();
        writer.Key("devices");
        writer.Uint(point.devices);
        writer.Key("registered");
        writer.Uint(point.registered);
        writer.Key("resident_kb");
        writer.Uint64(point.residentKb);
        writer.Key("anonymous_kb");
        writer.Uint64(point.anonymousKb);
        writer.Key("private_dirty_kb");
        writer.Uint64(point.privateDirtyKb);
        writer.Key("file_kb");
        writer.Uint64(point.fileKb);
        writer.Key("threads");
        writer.Uint64(point.threads);
        writer.Key("descriptors");
        writer.Uint64(point.descriptors);
        if (point.voluntarySwitchesPerSecond >= 0) {
            writer.Key("voluntary_switches_per_second");
            writer.Double(point.voluntarySwitchesPerSecond);
        }
        writer.EndObject();
    }
    writer.EndArray();
    if (results.registrationSeconds >= 0) {
        writer.Key("registration_seconds");
        writer.Double(results.registrationSeconds);
    }
    if (results.footprintStopSeconds >= 0) {
        writer.Key("footprint_stop_seconds");
        writer.Double(results.footprintStopSeconds);
    }
    writer.Key("stripped_bytes");
    writer.StartObject();
    for (const auto& [name, bytes] : results.strippedBytes) {
        writer.Key(name.c_str());
        writer.Uint64(bytes);
    }
    writer.EndObject();

    writer.Key("goals");
    writer.StartArray();
    for (const auto& goal : Goals(results)) {
        writer.StartObject();
        writer.Key("name");
        writer.String(goal.name.c_str());
        writer.Key("goal");
        writer.String(goal.goal.c_str());
        writer.Key("figure");
        writer.String(goal.figure.c_str());
        writer.Key("value");
        writer.Double(goal.value);
        writer.Key("measured");
        writer.Bool(goal.measured);
        writer.Key("met");
        writer.Bool(goal.met);
        writer.EndObject();
    }
    writer.EndArray();

    writer.Key("notes");
    writer.StartArray();
    for (const auto& note : results.notes) {
        writer.String(note.c_str());
    }
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace Tarnweld::Bench
