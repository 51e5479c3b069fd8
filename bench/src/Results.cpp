#include "Results.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Tarnweld::Bench {

namespace {

// Goals the hub is measured against.
constexpr double kGoalHubOverRaw = 0.5;
constexpr double kGoalHubOverMqtt = 2.0;
constexpr double kGoalReportP99Us = 1000;
constexpr double kGoalIdleResidentKb = 8 * 1024;
constexpr double kGoalPerDeviceKb = 50;

std::string Format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string Verdict(bool met)
{
    return met ? "met" : "MISSED";
}

const SThroughput* FindDevices(const std::vector<SThroughput>& runs, unsigned devices)
{
    for (const auto& run : runs) {
        if (run.devices == devices) {
            return &run;
        }
    }
    return nullptr;
}

double Ratio(double numerator, double denominator)
{
    return denominator > 0 ? numerator / denominator : 0;
}

const SFootprintPoint* Idle(const SResults& results)
{
    return results.footprint.empty() ? nullptr : &results.footprint.front();
}

// Per-device resident cost between two points of the footprint run.
double PerDeviceKb(const SFootprintPoint& from, const SFootprintPoint& to)
{
    if (to.registered <= from.registered) {
        return 0;
    }
    return (static_cast<double>(to.residentKb) - static_cast<double>(from.residentKb)) /
           static_cast<double>(to.registered - from.registered);
}

void LatencyRow(std::ostream& out, const char* name, const SLatency& latency, const std::string& goal)
{
    char line[200];
    std::snprintf(line, sizeof line, "  %-34s %9.1f %9.1f %9.1f %6llu %5llu  %s\n", name, latency.p50Us,
                  latency.p99Us, latency.maxUs, static_cast<unsigned long long>(latency.samples),
                  static_cast<unsigned long long>(latency.lost), goal.c_str());
    out << line;
}

void WriteThroughput(rapidjson::PrettyWriter<rapidjson::StringBuffer>& writer, const char* key,
                     const std::vector<SThroughput>& runs)
{
    writer.Key(key);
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
        if (run.serverCpuSeconds >= 0) {
            writer.Key("server_cpu_seconds");
            writer.Double(run.serverCpuSeconds);
            writer.Key("server_cpu_us_per_message");
            writer.Double(run.CpuPerMessageUs(run.serverCpuSeconds));
        }
        writer.Key("client_cpu_seconds");
        writer.Double(run.clientCpuSeconds);
        writer.Key("total_cpu_us_per_message");
        writer.Double(run.CpuPerMessageUs(run.TotalCpuSeconds()));
        writer.EndObject();
    }
    writer.EndArray();
}

void WriteLatency(rapidjson::PrettyWriter<rapidjson::StringBuffer>& writer, const char* key, const SLatency& latency)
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

}  // namespace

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

void PrintTable(const SResults& results, std::ostream& out)
{
    char line[256];
    out << "\nTarnweld hub benchmark (" << (results.smoke ? "smoke run, tiny counts: figures mean nothing" : "full run")
        << "; " << results.cpus << " CPUs; load average " << Format("%.2f", results.loadBefore) << " before, "
        << Format("%.2f", results.loadAfter) << " after)\n";
    out << "payload: report " << results.reportBytes << " B (one device, 4 states), device event "
        << results.eventBytes << " B, cached-device reply " << results.replyBytes << " B\n";

    out << "\n1-3. Report path throughput, messages/s at a core/system subscriber (" << results.messages
        << " reports per run)\n";
    std::snprintf(line, sizeof line, "  %-7s %9s %7s %9s %7s %8s %9s %10s %13s %10s\n", "devices", "hub", "loss",
                  "raw zmq", "loss", "hub/raw", "hub/mosq", "hub CPU", "hub+clients", "raw CPU");
    out << line;
    std::snprintf(line, sizeof line, "  %-7s %9s %7s %9s %7s %8s %9s %10s %13s %10s\n", "", "", "", "", "", "", "",
                  "us/msg", "CPU us/msg", "us/msg");
    out << line;
    const SThroughput* mqtt = results.mqttThroughput.empty() ? nullptr : &results.mqttThroughput.front();
    const auto loss = [](const SThroughput* run) {
        return run != nullptr && run->sent > 0
                   ? 100.0 * static_cast<double>(run->sent - std::min(run->sent, run->received)) /
                         static_cast<double>(run->sent)
                   : 0.0;
    };
    for (const auto& hub : results.hubThroughput) {
        const SThroughput* raw = FindDevices(results.rawThroughput, hub.devices);
        const double rawRate = raw != nullptr ? raw->Rate() : 0;
        const double mqttRate = mqtt != nullptr ? mqtt->Rate() : 0;
        std::snprintf(line, sizeof line, "  %-7u %9.0f %6.2f%% %9.0f %6.2f%% %8.2f %9.2f %10.1f %13.1f %10.1f\n",
                      hub.devices, hub.Rate(), loss(&hub), rawRate, loss(raw), Ratio(hub.Rate(), rawRate),
                      Ratio(hub.Rate(), mqttRate), hub.CpuPerMessageUs(hub.serverCpuSeconds),
                      hub.CpuPerMessageUs(hub.TotalCpuSeconds()),
                      raw != nullptr ? raw->CpuPerMessageUs(raw->TotalCpuSeconds()) : 0.0);
        out << line;
    }
    if (mqtt != nullptr) {
        std::snprintf(line, sizeof line,
                      "  mosquitto, one publisher and one subscriber, QoS 0: %.0f msg/s, loss %.2f%%, broker %.1f us/msg,"
                      " broker+clients %.1f us/msg\n",
                      mqtt->Rate(), loss(mqtt), mqtt->CpuPerMessageUs(mqtt->serverCpuSeconds),
                      mqtt->CpuPerMessageUs(mqtt->TotalCpuSeconds()));
        out << line;
    }
    if (!results.hubThroughput.empty()) {
        const auto& worst = *std::min_element(
            results.hubThroughput.begin(), results.hubThroughput.end(), [&](const SThroughput& a, const SThroughput& b) {
                const auto* rawA = FindDevices(results.rawThroughput, a.devices);
                const auto* rawB = FindDevices(results.rawThroughput, b.devices);
                return Ratio(a.Rate(), rawA ? rawA->Rate() : 0) < Ratio(b.Rate(), rawB ? rawB->Rate() : 0);
            });
        const auto* worstRaw = FindDevices(results.rawThroughput, worst.devices);
        const double worstRatio = Ratio(worst.Rate(), worstRaw ? worstRaw->Rate() : 0);
        std::snprintf(line, sizeof line, "  goal hub/raw >= %.2f: %s (lowest %.2f at %u devices)\n", kGoalHubOverRaw,
                      Verdict(worstRatio >= kGoalHubOverRaw).c_str(), worstRatio, worst.devices);
        out << line;
        if (mqtt != nullptr) {
            double lowest = 1e300;
            for (const auto& hub : results.hubThroughput) {
                lowest = std::min(lowest, Ratio(hub.Rate(), mqtt->Rate()));
            }
            std::snprintf(line, sizeof line, "  goal hub/mosquitto >= %.1f: %s (lowest %.2f)\n", kGoalHubOverMqtt,
                          Verdict(lowest >= kGoalHubOverMqtt).c_str(), lowest);
            out << line;
        }
    }

    out << "\n4. Latency, microseconds (" << results.latencySamples << " sequential round trips each)\n";
    std::snprintf(line, sizeof line, "  %-34s %9s %9s %9s %6s %5s  %s\n", "path", "p50", "p99", "max", "n", "lost",
                  "goal");
    out << line;
    LatencyRow(out, "report -> event: hub", results.hubReportLatency,
               "p99 < 1 ms: " + Verdict(results.hubReportLatency.samples > 0 &&
                                        results.hubReportLatency.p99Us < kGoalReportP99Us));
    LatencyRow(out, "report -> event: raw zmq", results.rawReportLatency, "");
    LatencyRow(out, "report -> event: mosquitto QoS 0", results.mqttReportLatency, "");
    LatencyRow(out, "request -> cached device: hub", results.hubRequestLatency, "");
    LatencyRow(out, "request -> reply: raw REQ/ROUTER/DEALER/REP", results.rawRequestLatency, "");
    if (results.nfcSelectDelayMs >= 0) {
        LatencyRow(out, "card placed -> event: di-pn532", results.nfcTapLatency,
                   "select delay " + std::to_string(results.nfcSelectDelayMs) + " ms included");
    }
    if (results.tnaMeasured) {
        LatencyRow(out, "card placed -> POST: app-tna", results.tnaTapLatency,
                   "select delay 0 ms; fixed waits inside: tag-scan beep 120 ms, queue pass 0-100 ms");
    }

    out << "\n5. Footprint of an idle hub (VmRSS; context switches summed over all threads)\n";
    std::snprintf(line, sizeof line, "  %-8s %10s %11s %9s %9s %8s %12s %16s\n", "devices", "registered",
                  "resident KB", "anon KB", "file KB", "threads", "descriptors", "vol. switches/s");
    out << line;
    for (const auto& point : results.footprint) {
        std::snprintf(line, sizeof line, "  %-8u %10u %11llu %9llu %9llu %8llu %12llu %16s\n", point.devices,
                      point.registered, static_cast<unsigned long long>(point.residentKb),
                      static_cast<unsigned long long>(point.anonymousKb),
                      static_cast<unsigned long long>(point.fileKb),
                      static_cast<unsigned long long>(point.threads),
                      static_cast<unsigned long long>(point.descriptors),
                      point.voluntarySwitchesPerSecond < 0 ? "-"
                                                           : Format("%.0f", point.voluntarySwitchesPerSecond).c_str());
        out << line;
    }
    if (const auto* idle = Idle(results)) {
        std::snprintf(line, sizeof line, "  goal idle < 8 MB resident: %s (%.1f MB)\n",
                      Verdict(static_cast<double>(idle->residentKb) < kGoalIdleResidentKb).c_str(),
                      static_cast<double>(idle->residentKb) / 1024.0);
        out << line;
        for (std::size_t index = 1; index < results.footprint.size(); ++index) {
            const auto& point = results.footprint[index];
            const auto& previous = results.footprint[index - 1];
            const double perDevice = PerDeviceKb(previous, point);
            const double threadsPerDevice =
                point.registered > previous.registered
                    ? (static_cast<double>(point.threads) - static_cast<double>(previous.threads)) /
                          static_cast<double>(point.registered - previous.registered)
                    : 0;
            std::snprintf(line, sizeof line,
                          "  from %u to %u devices: %.1f KB and %.2f threads per device; goal < 50 KB: %s\n",
                          previous.registered, point.registered, perDevice, threadsPerDevice,
                          Verdict(perDevice > 0 && perDevice < kGoalPerDeviceKb).c_str());
            out << line;
        }
    }

    if (results.footprintStopSeconds >= 0 && !results.footprint.empty()) {
        std::snprintf(line, sizeof line, "  stop (SIGTERM to exit) with %u devices registered: %.1f s\n",
                      results.footprint.back().registered, results.footprintStopSeconds);
        out << line;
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

    for (const auto& note : results.notes) {
        out << "note: " << note << "\n";
    }
    out << std::flush;
}

std::string ToJson(const SResults& results)
{
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("smoke");
    writer.Bool(results.smoke);
    writer.Key("cpus");
    writer.Uint(results.cpus);
    writer.Key("load_average_before");
    writer.Double(results.loadBefore);
    writer.Key("load_average_after");
    writer.Double(results.loadAfter);
    writer.Key("messages_per_run");
    writer.Uint64(results.messages);
    writer.Key("report_bytes");
    writer.Uint64(results.reportBytes);
    writer.Key("event_bytes");
    writer.Uint64(results.eventBytes);
    writer.Key("reply_bytes");
    writer.Uint64(results.replyBytes);
    writer.Key("throughput");
    writer.StartObject();
    WriteThroughput(writer, "hub", results.hubThroughput);
    WriteThroughput(writer, "raw_zmq", results.rawThroughput);
    WriteThroughput(writer, "mosquitto", results.mqttThroughput);
    writer.EndObject();
    writer.Key("latency");
    writer.StartObject();
    WriteLatency(writer, "hub_report_to_event", results.hubReportLatency);
    WriteLatency(writer, "raw_report_to_event", results.rawReportLatency);
    WriteLatency(writer, "mosquitto_publish_to_message", results.mqttReportLatency);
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
