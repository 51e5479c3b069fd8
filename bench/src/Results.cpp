/*
 * Turns the collected benchmark figures into a text table and a JSON document. Summarise reduces
 * raw latency samples to percentiles; PrintTable and ToJson then read the same SResults without
 * changing it, and both call Goals, so their verdicts agree. Paths are found by key and runs by
 * device count, with a null pointer for a path or run that is not there. In several fields, such
 * as registrationSeconds, a negative value means that nothing was measured, so the sign has to be
 * checked before the value is used.
 */
#include "Results.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Tarnweld::Bench {

namespace {

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// Goals the hub is measured against.
constexpr double kGoalHubOverMinimal = 0.5;
// The goal texts in Goals and the footnote in PrintTable spell these limits out by hand, so a
// changed number must be changed there too. Whether the limit itself passes is decided at the
// comparison: the two ratios and the wake-ups accept it, the other limits here do not.
constexpr double kGoalHubOverMqtt = 2.0;
constexpr double kGoalReportP99Us = 1000;
constexpr double kGoalRequestP99Us = 1000;
// In KB, like the footprint figures it is compared with: 4 * 1024 = 4096 KB is the 4 MB of the
// goal text.
constexpr double kGoalIdleAnonymousKb = 4 * 1024;
constexpr double kGoalPerDeviceKb = 20;
constexpr double kGoalIdleSwitchesPerSecond = 50;
constexpr double kGoalRegistrationSeconds = 5;
constexpr double kGoalStopSeconds = 12.5;

std::string Format(const char* pattern, double value)
{
    // The pattern must hold exactly one conversion, for a double, because nothing else is passed.
    // Text beyond 95 characters is cut off.
    char text[96];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string Verdict(const SGoal& goal)
{
    // measured is tested before met, so a goal without a figure does not read as a miss.
    return !goal.measured ? "not measured" : goal.met ? "met" : "MISSED";
}

double Ratio(double numerator, double denominator)
{
    // Zero stands for "no ratio" when the other path has no rate. Goals tests the denominator
    // itself to tell this from a hub that scored zero.
    return denominator > 0 ? numerator / denominator : 0;
}

double PerDeviceKb(const SFootprintPoint& from, const SFootprintPoint& to)
{
    // Turned away before the subtraction of the counts below could give zero or wrap around.
    if (to.registered <= from.registered) {
        return 0;
    }
    // The memory figures are subtracted as doubles, so the result can be negative if memory
    // shrank. Going from 2000 KB with 0 registered devices to 3000 KB with 100 gives 10 KB per
    // device.
    return (static_cast<double>(to.anonymousKb) - static_cast<double>(from.anonymousKb)) /
           static_cast<double>(to.registered - from.registered);
}

// Collects the distinct counts of the sustained and steady runs over the paths; blast runs are not
// consulted. Sustained runs at 10 and 1 with steady runs at 10 and 100 give 1, 10, 100.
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

// Returns 0 for a missing path as well as for a missing run, so callers can print it or pass it to
// Ratio without null checks. Where the difference matters, ask Sustained() itself, as Goals does.
double SustainedRate(const SPath* path, unsigned devices)
{
    const SSustained* run = path != nullptr ? path->Sustained(devices) : nullptr;
    return run != nullptr ? run->rate : 0;
}

void LatencyRow(std::ostream& out, const std::string& name, const SLatency& latency, const std::string& goal)
{
    char line[256];
    // The widths repeat those of the heading in section 4 of PrintTable and must change together
    // with them. The casts are there for %llu, since std::uint64_t need not be unsigned long long.
    std::snprintf(line, sizeof line, "  %-44s %9.1f %9.1f %9.1f %7llu %5llu  %s\n", name.c_str(), latency.p50Us,
                  latency.p99Us, latency.maxUs, static_cast<unsigned long long>(latency.samples),
                  static_cast<unsigned long long>(latency.lost), goal.c_str());
    out << line;
}

// Writes a key and its object, so an object must be open in the writer when this is called. A
// latency without samples is still written; its "samples" of 0 tells the reader that the
// percentiles carry no meaning.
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

// Writes a bare object without a key, so it fits both as an array element and after a Key, as
// ToJson uses it for the steady runs and for "verified".
void WritePaced(Writer& writer, const SPacedRun& run)
{
    writer.StartObject();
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
    // A negative CPU time means that none was taken, and the key is then left out. Otherwise 0.5 s
    // over 10000 received reports gives 50 us per report, and 0 is written if nothing was
    // received.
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
    // The key is written here, so this may be called once per path object. A path without blast
    // runs gets an empty array.
    writer.Key("open_loop_blast");
    writer.StartArray();
    for (const auto& run : runs) {
        writer.StartObject();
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
        // Only the server's share depends on its CPU time being present; the total is written for
        // every run.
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

// The result points into the sustained vector and is valid only until that vector changes. If two
// runs have the same device count, the first is returned.
const SSustained* SPath::Sustained(unsigned devices) const
{
    for (const auto& run : sustained) {
        if (run.devices == devices) {
            return &run;
        }
    }
    return nullptr;
}

const SPacedRun* SPath::Steady(unsigned devices) const
{
    for (const auto& run : steady) {
        if (run.devices == devices) {
            return &run;
        }
    }
    return nullptr;
}

// Callers spell the keys out, for example "hub" or "raw_minimal". A key that matches no path gives
// nullptr, so renaming a key where the results are filled in makes that path's goals and rows drop
// out without an error.
const SPath* SResults::Path(const std::string& key) const
{
    for (const auto& path : paths) {
        if (path.key == key) {
            return &path;
        }
    }
    return nullptr;
}

// The samples are taken by value, so sorting them leaves the caller's order alone. lost is only
// recorded: a lost message has no latency and does not move the percentiles.
SLatency Summarise(std::vector<double> microseconds, std::uint64_t lost)
{
    SLatency latency;
    latency.samples = microseconds.size();
    latency.lost = lost;
    // Must come before rank and back(), which need at least one sample. Goals reads the sample
    // count of 0 as "not measured".
    if (microseconds.empty()) {
        return latency;
    }
    std::sort(microseconds.begin(), microseconds.end());
    // Nearest rank: the smallest sample that at least p of all samples do not exceed.
    const auto rank = [&](double fraction) {
        // With 150 samples p99 is ceil(148.5) = 149, the 149th smallest, at index 148. With fewer
        // than 100 samples p99 is the largest sample and so equals the maximum.
        const auto index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(microseconds.size())));
        // The rank is kept between 1 and the number of samples before 1 is taken off, so the index
        // stays inside the vector.
        return microseconds[std::min(microseconds.size(), std::max<std::size_t>(index, 1)) - 1];
    };
    latency.p50Us = rank(0.50);
    latency.p99Us = rank(0.99);
    latency.maxUs = microseconds.back();
    return latency;
}

// Computed afresh from the results on each call, with nothing stored. The order of the add calls
// is the order in the table and in the JSON.
std::vector<SGoal> Goals(const SResults& results)
{
    std::vector<SGoal> goals;
    // met is cleared when nothing was measured, so the calls below can pass a comparison even if
    // its value is only a default.
    const auto add = [&](const std::string& name, const std::string& goal, bool measured, double value,
                         const std::string& figure, bool met) {
        goals.push_back(SGoal{name, goal, figure, value, measured, measured && met});
    };
    const SPath* hub = results.Path("hub");
    const SPath* minimal = results.Path("raw_minimal");
    const SPath* mqtt = results.Path("mosquitto");
    for (const unsigned devices : DeviceCounts(results)) {
        const std::string at = " at " + std::to_string(devices) + (devices == 1 ? " device" : " devices");
        const double hubRate = SustainedRate(hub, devices);
        const double minimalRate = SustainedRate(minimal, devices);
        const double mqttRate = SustainedRate(mqtt, devices);
        // Counts at which the hub has no sustained run get no ratio goals. If only the other path
        // is missing, the goal is listed but not measured, because that path's rate is 0.
        if (hub != nullptr && hub->Sustained(devices) != nullptr) {
            const double ratio = Ratio(hubRate, minimalRate);
            // With the hub at 30000 and the minimum at 50000 the figure reads "0.60 (30000 / 50000
            // reports/s)" and the goal is met.
            add("report path hub / raw ZeroMQ minimum" + at, ">= 0.5", minimalRate > 0, ratio,
                Format("%.2f", ratio) + Format(" (%.0f", hubRate) + Format(" / %.0f reports/s)", minimalRate),
                ratio >= kGoalHubOverMinimal);
            const double overMqtt = Ratio(hubRate, mqttRate);
            // Judged by a different limit: 30000 against 20000 is 1.50, which falls short of 2.
            add("report path hub / mosquitto" + at, ">= 2", mqttRate > 0, overMqtt,
                Format("%.2f", overMqtt) + Format(" (%.0f", hubRate) + Format(" / %.0f reports/s)", mqttRate),
                overMqtt >= kGoalHubOverMqtt);
        }
    }
    if (hub != nullptr) {
        // One pair of goals per steady run, with the offered rate and the device count in the name
        // to keep the runs apart.
        for (const auto& run : hub->steady) {
            const std::string at = Format(" at %.0f reports/s, ", run.offeredPerSecond) + std::to_string(run.devices) +
                                   (run.devices == 1 ? " device" : " devices");
            // The sample count decides whether this was measured; a p99 of 0 from an empty run
            // would otherwise pass.
            add("p99 report -> event" + at, "< 1 ms", run.latency.samples > 0, run.latency.p99Us,
                Format("%.0f us", run.latency.p99Us), run.latency.p99Us < kGoalReportP99Us);
            // A run that sent nothing also lost nothing, so it must not count as a success.
            add("reports lost" + at, "0", run.sent > 0, static_cast<double>(run.Lost()),
                std::to_string(run.Lost()) + " of " + std::to_string(run.sent), run.Lost() == 0);
        }
    }
    // Stands outside the check for the hub path, so this goal is listed even when that path is
    // absent.
    add("p99 application request -> cached device", "< 1 ms", results.hubRequestLatency.samples > 0,
        results.hubRequestLatency.p99Us, Format("%.0f us", results.hubRequestLatency.p99Us),
        results.hubRequestLatency.p99Us < kGoalRequestP99Us);
    if (!results.footprint.empty()) {
        std::string figure;
        bool fixed = true;
        // The thread count is "fixed" if each point has as many threads as the first. Counts of 9,
        // 9 and 10 give the figure "9 / 9 / 10" and a miss; a single point passes by itself.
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
        // The order of the footprint points matters: the first is taken as the idle hub and the
        // last as the hub with its devices registered.
        const auto& idle = results.footprint.front();
        add("private anonymous memory of the idle hub", "< 4 MB", true, static_cast<double>(idle.anonymousKb),
            Format("%.2f MB", static_cast<double>(idle.anonymousKb) / 1024.0) +
                Format(" (Private_Dirty %.2f MB)", static_cast<double>(idle.privateDirtyKb) / 1024.0),
            static_cast<double>(idle.anonymousKb) < kGoalIdleAnonymousKb);
        const auto& last = results.footprint.back();
        // The goals below need a point with devices besides the idle one, so a single point leaves
        // them out of the list altogether.
        if (results.footprint.size() > 1) {
            const double perDevice = PerDeviceKb(idle, last);
            add("private memory per device (" + std::to_string(last.registered) + " devices)", "< 20 KB", true,
                perDevice, Format("%.1f KB", perDevice), perDevice < kGoalPerDeviceKb);
            // Negative means not measured. The test is needed here and in the next two goals
            // because a negative value would otherwise be below the limit and pass.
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
    // One buffer is reused for the formatted rows, and snprintf cuts a row at 319 characters, its
    // newline included. The hub's program path and the notes can be of any length and go straight
    // to the stream instead.
    char line[320];
    out << "\nTarnweld hub benchmark (" << (results.smoke ? "smoke run, tiny counts: figures mean nothing" : "full run")
        << "; " << results.cpus << " CPUs; load average " << Format("%.2f", results.loadBefore) << " before, "
        << Format("%.2f", results.loadAfter) << " after; nice " << results.nice << ")\n";
    out << "hub: " << results.hubProgram << "\n";
    out << "payload: report " << results.reportBytes << " B (one device, 4 states), device event " << results.eventBytes
        << " B, cached-device reply " << results.replyBytes << " B\n";

    // Each of these may be null, so the sections below either check the pointer or go through
    // SustainedRate.
    const SPath* hub = results.Path("hub");
    const SPath* minimal = results.Path("raw_minimal");
    const SPath* hops = results.Path("raw_hops");
    const SPath* mqtt = results.Path("mosquitto");
    const auto counts = DeviceCounts(results);

    out << "\n1. Sustained report rate, reports/s: the highest offered rate kept for "
        << Format("%g s", results.verifySeconds) << " with zero loss (doubling, then bisecting "
        << Format("%g s", results.probeSeconds) << " probes)\n";
    // Column widths are kept by hand in the heading and in the row format below. The last heading
    // is 9 wide to match "%6.1f us", which is 6 digits and 3 characters of unit.
    std::snprintf(line, sizeof line, "  %-7s %9s %11s %11s %10s %9s %9s %9s %8s %9s\n", "devices", "hub", "raw minimum",
                  "raw hops", "mosquitto", "hub/min", "hub/hops", "hub/mosq", "lost*", "hub CPU");
    out << line;
    for (const unsigned devices : counts) {
        const SSustained* run = hub != nullptr ? hub->Sustained(devices) : nullptr;
        // Adds up the search losses of the four paths at this device count, not of the hub alone;
        // paths without a run here add nothing.
        std::uint64_t lost = 0;
        for (const auto* path : {hub, minimal, hops, mqtt}) {
            const SSustained* sustained = path != nullptr ? path->Sustained(devices) : nullptr;
            lost += sustained != nullptr ? sustained->lostInSearch : 0;
        }
        // Microseconds of server CPU per received report in the verified run. Here a missing CPU
        // figure is printed as 0.0, unlike the dash in section 2.
        const double hubCpu = run != nullptr && run->verified.serverCpuSeconds >= 0 && run->verified.received > 0
                                  ? run->verified.serverCpuSeconds * 1e6 / static_cast<double>(run->verified.received)
                                  : 0;
        std::snprintf(line, sizeof line, "  %-7u %9.0f %11.0f %11.0f %10.0f %9.2f %9.2f %9.2f %8llu %6.1f us\n",
                      devices, SustainedRate(hub, devices), SustainedRate(minimal, devices),
                      SustainedRate(hops, devices), SustainedRate(mqtt, devices),
                      Ratio(SustainedRate(hub, devices), SustainedRate(minimal, devices)),
                      Ratio(SustainedRate(hub, devices), SustainedRate(hops, devices)),
                      Ratio(SustainedRate(hub, devices), SustainedRate(mqtt, devices)),
                      static_cast<unsigned long long>(lost), hubCpu);
        out << line;
    }
    out << "  goals: hub/min >= 0.5, hub/mosq >= 2. lost*: reports lost over every probe of the searches (probes"
           " above the sustained rate lose reports by design); hub CPU: per report in the verified run\n";

    out << "\n2. Steady " << Format("%.0f", results.steadyRate) << " reports/s for "
        << Format("%g s", results.verifySeconds) << ", report -> event latency in microseconds and loss\n";
    std::snprintf(line, sizeof line, "  %-20s %7s %9s %9s %9s %8s %8s %9s\n", "path", "devices", "p50", "p99", "max",
                  "sent", "lost", "CPU us");
    out << line;
    for (const auto* path : {hub, minimal, hops, mqtt}) {
        if (path == nullptr) {
            continue;
        }
        for (const auto& run : path->steady) {
            // -1 marks a run without a CPU figure, which the row shows as a dash, so that it
            // differs from a cost that rounds to 0.0.
            const double cpu = run.serverCpuSeconds >= 0 && run.received > 0
                                   ? run.serverCpuSeconds * 1e6 / static_cast<double>(run.received)
                                   : -1;
            // The string made by Format lives until the end of this full expression, so its
            // c_str() is still valid while snprintf runs. Keeping that pointer for a later
            // statement would leave it dangling.
            std::snprintf(line, sizeof line, "  %-20s %7u %9.1f %9.1f %9.1f %8llu %8llu %9s\n", path->label.c_str(),
                          run.devices, run.latency.p50Us, run.latency.p99Us, run.latency.maxUs,
                          static_cast<unsigned long long>(run.sent), static_cast<unsigned long long>(run.Lost()),
                          cpu >= 0 ? Format("%.1f", cpu).c_str() : "-");
            out << line;
        }
    }

    out << "\n3. Open-loop blast (second figure): " << results.messages
        << " reports sent as fast as the senders go, events/s received and the share lost\n";
    std::snprintf(line, sizeof line, "  %-20s %7s %11s %8s %12s\n", "path", "devices", "received/s", "lost",
                  "CPU us/msg");
    out << line;
    for (const auto* path : {hub, minimal, hops, mqtt}) {
        if (path == nullptr) {
            continue;
        }
        for (const auto& run : path->blast) {
            // Both counts are unsigned, so received is capped at sent before the subtraction;
            // surplus messages then give 0 % instead of a huge number. 1000 sent and 990 received
            // give 1 %.
            const double lost = run.sent > 0
                                    ? 100.0 * static_cast<double>(run.sent - std::min(run.sent, run.received)) /
                                          static_cast<double>(run.sent)
                                    : 0.0;
            std::snprintf(line, sizeof line, "  %-20s %7u %11.0f %7.2f%% %12.1f\n", path->label.c_str(), run.devices,
                          run.Rate(), lost, run.CpuPerMessageUs(run.TotalCpuSeconds()));
            out << line;
        }
    }

    out << "\n4. Latency of single round trips, microseconds\n";
    std::snprintf(line, sizeof line, "  %-44s %9s %9s %9s %7s %5s  %s\n", "path", "p50", "p99", "max", "n", "lost", "");
    out << line;
    for (const auto* path : {hub, minimal, hops, mqtt}) {
        // Needs both a path and a measured round trip; a path that ran only rate tests has no row
        // here.
        if (path != nullptr && path->hasRoundTrip) {
            LatencyRow(out, "report -> event: " + path->label, path->roundTrip, "");
        }
    }
    // This row and the next are printed unconditionally, so without samples they appear with n =
    // 0.
    LatencyRow(out, "request -> cached device: hub", results.hubRequestLatency, "goal p99 < 1 ms");
    LatencyRow(out, "request -> reply: raw REQ/ROUTER/DEALER/REP", results.rawRequestLatency, "");
    // The delay doubles as the flag for this measurement: 0 is a valid delay and prints the row, a
    // negative value leaves it out.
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
    // The heading's "devices" and "registered" are separate fields of a point. The goals use the
    // registered number, so look there when a goal's name and the first column disagree.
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
        // The device number comes from the last footprint point, the same one Goals names in its
        // registration goal; without points it is 0.
        out << "  registration of " << (results.footprint.empty() ? 0 : results.footprint.back().registered)
            << " devices: " << Format("%.2f s", results.registrationSeconds) << "\n";
    }
    if (results.footprintStopSeconds >= 0) {
        out << "  stop (SIGTERM to exit): " << Format("%.2f s", results.footprintStopSeconds) << "\n";
    }

    out << "\n   Stripped sizes (host build, x86-64)\n";
    // Summed while the rows are printed, so the total covers exactly the listed entries. The JSON
    // holds only the single sizes.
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
        // %-44s sets a minimum width, not a limit: a longer figure pushes the verdict to the
        // right.
        std::snprintf(line, sizeof line, "  %-56s %-9s %-44s %s\n", goal.name.c_str(), goal.goal.c_str(),
                      goal.figure.c_str(), Verdict(goal).c_str());
        out << line;
    }

    for (const auto& note : results.notes) {
        out << "note: " << note << "\n";
    }
    // Flushed so that the table is out before the caller goes on, even if the stream is buffered.
    out << std::flush;
}

// Keys and nesting are the format that readers of the JSON depend on. Optional measurements are
// left out rather than written as negative numbers, so a reader must allow for missing keys.
std::string ToJson(const SResults& results)
{
    rapidjson::StringBuffer buffer;
    // The writer appends straight to the buffer and expects keys and values in strict turn. By
    // default RapidJSON does not write NaN or infinity, so doubles passed to it must be finite;
    // the guards on the divisions above help to keep them so.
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

    writer.Key("paths");
    writer.StartObject();
    for (const auto& path : results.paths) {
        // The path's key becomes a member name, so keys must be unique within paths for the object
        // to have distinct members.
        writer.Key(path.key.c_str());
        writer.StartObject();
        writer.Key("label");
        writer.String(path.label.c_str());
        writer.Key("sustained");
        writer.StartArray();
        for (const auto& run : path.sustained) {
            writer.StartObject();
            writer.Key("devices");
            writer.Uint(run.devices);
            writer.Key("reports_per_second");
            writer.Double(run.rate);
            writer.Key("trials");
            writer.Uint(run.trials);
            writer.Key("lost_in_search");
            writer.Uint64(run.lostInSearch);
            writer.Key("verified");
            // Completes the key written just before it. The nested run has its own "sustained"
            // flag, a boolean, unlike the array of that name one level up.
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
        // The same condition as in section 4 of the table, so both outputs show a round trip for
        // the same paths.
        if (path.hasRoundTrip) {
            WriteLatency(writer, "round_trip", path.roundTrip);
        }
        writer.EndObject();
    }
    writer.EndObject();

    writer.Key("latency");
    writer.StartObject();
    WriteLatency(writer, "hub_request_to_cached_device", results.hubRequestLatency);
    WriteLatency(writer, "raw_request_to_reply", results.rawRequestLatency);
    // The delay is written next to the latency because the latency includes it; both keys are
    // present or absent together.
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
        // Left out when negative, where the table prints a dash.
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
    // Names are used as member names, and the byte counts are plain integers without a unit in the
    // key.
    for (const auto& [name, bytes] : results.strippedBytes) {
        writer.Key(name.c_str());
        writer.Uint64(bytes);
    }
    writer.EndObject();

    writer.Key("goals");
    writer.StartArray();
    // value is the bare number for programs and figure the text for people. value is written even
    // when measured is false, so a reader must look at measured first.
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
    // GetSize gives the length, so the text is copied without searching for its end. The final
    // newline makes the result a complete text line when written to a file.
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace Tarnweld::Bench
