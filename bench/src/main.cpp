// tarnweld-bench: the hub's report path, request path and footprint against
// the least a raw ZeroMQ design needs, the raw ZeroMQ path with the hub's
// hops and a local MQTT broker, measured in one run on this machine and
// printed next to the goals. See bench/README.md.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Chart.h"
#include "HubPath.h"
#include "Measure.h"
#include "MqttPath.h"
#include "NfcPath.h"
#include "Payloads.h"
#include "Processes.h"
#include "RawPaths.h"
#include "Results.h"
#include "TnaPath.h"
#include "Trial.h"
#include "ZmqClients.h"

namespace {

using namespace Tarnweld::Bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Settings of one run. The initial values are those of a full run; ParseOptions fills in the paths
// that depend on where the program lies, applies the arguments and, for a smoke run, shrinks
// counts and times at the end.
struct SOptions {
    bool smoke = false;
    std::string core;
    std::string libraries;
    std::string json;
    std::string svg;
    std::string mosquitto = "/usr/sbin/mosquitto";
    // Names that Wanted looks up. With --only the set is replaced, not extended.
    std::set<std::string> sections = {"throughput", "latency", "footprint", "sizes", "nfc", "tna"};
    std::uint64_t messages = 100000;
    std::uint64_t samples = 5000;
    unsigned taps = 50;  // cards placed on the emulated NFC reader
    std::vector<unsigned> deviceCounts = {1, 10, 100};
    // Must be ascending: RunFootprint prepares ids for the last count and registers only the
    // devices a step adds to the one before.
    std::vector<unsigned> footprintCounts = {100, 1000};
    std::chrono::milliseconds idleWindow = 5s;
    std::chrono::milliseconds settle = 3s;
    // Its own defaults apply to a full run; no argument changes it, only --smoke does.
    SRampPlan plan;
    // Reports per second across a path's steady run, the same at each device count.
    double steadyRate = 1000;
};

const char* const kUsage =
    "usage: tarnweld-bench [--smoke] [--hub PATH] [--libraries DIR] [--json PATH] [--svg PATH]\n"
    "                      [--mosquitto PATH] [--only SECTION[,SECTION...]]\n"
    "                      [--devices N[,N...]] [--messages N]\n"
    "sections: throughput, latency, footprint, sizes, nfc, tna (default: all)\n";

// Directory of the running executable, so the defaults do not depend on the working directory. If
// the link cannot be read the result is an empty path, and the defaults built on it become
// relative, such as "tarnweld-core" and "lib".
std::filesystem::path ProgramDirectory()
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
}

// Fills the options in three steps: defaults from the program's directory, then the arguments,
// then what depends on the final values. Returns false for an unknown argument or a missing value,
// and main then prints the usage. For a program in /opt/x/bin the defaults are
// /opt/x/bin/tarnweld-core, /opt/x/lib and /opt/x/bench/results.json.
bool ParseOptions(int argc, char* argv[], SOptions& options)
{
    const auto directory = ProgramDirectory();
    options.core = (directory / "tarnweld-core").string();
    options.libraries = (directory.parent_path() / "lib").string();
    options.json = (directory.parent_path() / "bench" / "results.json").string();
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        // Takes the argument after the current one as the value. It advances the loop's own index,
        // so the value is not read again as an option; an option at the very end of the line has
        // no value and fails.
        const auto value = [&](std::string& target) {
            if (index + 1 >= argc) {
                return false;
            }
            target = argv[++index];
            return true;
        };
        if (argument == "--smoke") {
            options.smoke = true;
        } else if (argument == "--hub" || argument == "--core") {
            if (!value(options.core))
                return false;
        } else if (argument == "--libraries") {
            if (!value(options.libraries))
                return false;
        } else if (argument == "--json") {
            if (!value(options.json))
                return false;
        } else if (argument == "--svg") {
            if (!value(options.svg))
                return false;
        } else if (argument == "--mosquitto") {
            if (!value(options.mosquitto))
                return false;
        } else if (argument == "--devices") {
            std::string list;
            if (!value(list))
                return false;
            // The given list takes the place of the default counts: "--devices 5,20" measures 5
            // and 20 devices, not 1, 10 and 100 as well.
            options.deviceCounts.clear();
            std::istringstream items(list);
            for (std::string item; std::getline(items, item, ',');) {
                options.deviceCounts.push_back(static_cast<unsigned>(std::stoul(item)));
            }
        } else if (argument == "--messages") {
            std::string count;
            if (!value(count))
                return false;
            options.messages = std::stoull(count);
        } else if (argument == "--only") {
            std::string list;
            if (!value(list))
                return false;
            options.sections.clear();
            std::istringstream items(list);
            for (std::string item; std::getline(items, item, ',');) {
                options.sections.insert(item);
            }
        } else {
            return false;
        }
    }
    // Applied after the loop, so --smoke wins wherever it stands on the command line. A device
    // list given with it is replaced by {2}, while the message count is only capped: 500 stays 500
    // and 50000 becomes 2000.
    if (options.smoke) {
        options.messages = std::min<std::uint64_t>(options.messages, 2000);
        options.samples = 100;
        options.taps = 3;
        options.deviceCounts = {2};
        options.footprintCounts = {5, 10};
        options.idleWindow = 300ms;
        options.settle = 300ms;
        options.plan.probe = 200ms;
        options.plan.verify = 500ms;
        options.plan.startRate = 500;
        options.plan.maxDoublings = 2;
        options.plan.maxHalvings = 1;
        options.plan.bisections = 1;
        options.plan.verifyAttempts = 1;
        options.steadyRate = 200;
    }
    // Derived only now because --json may have changed the path: out/run.json gives out/run.svg.
    // An explicit --svg is left alone.
    if (options.svg.empty()) {
        options.svg = std::filesystem::path(options.json).replace_extension(".svg").string();
    }
    return true;
}

// Tells whether a section was selected. The same test guards both the measurement and main's later
// check for its results, so a section left out does not count as incomplete.
bool Wanted(const SOptions& options, const char* section)
{
    return options.sections.count(section) != 0;
}

// The devices of one measurement as three parallel lists: index i is the same device in each.
// ZmqReportClients relies on this order to tell which device an event belongs to.
struct SScenario {
    std::vector<std::string> ids;
    std::vector<std::string> reports;
    std::vector<std::string> events;
};

// Builds ids, report frames and event frames in one pass to keep the lists aligned. The number
// goes into the device ids; the loops over device counts use index + 1, so each count on the same
// hub has a number of its own.
SScenario Scenario(unsigned number, unsigned devices)
{
    SScenario scenario;
    for (unsigned device = 0; device < devices; ++device) {
        scenario.ids.push_back(DeviceId(number, device));
        scenario.reports.push_back(ReportFrame(scenario.ids.back()));
        scenario.events.push_back(UpdatedEventFrame(scenario.ids.back()));
    }
    return scenario;
}

// One report endpoint per id, in the order of the ids, so that endpoint i fits report i and event
// i of the scenario.
std::vector<std::string> HubReportEndpoints(const std::vector<std::string>& ids)
{
    std::vector<std::string> endpoints;
    for (const auto& id : ids) {
        endpoints.push_back(Hub::Endpoint("devices/" + id + "/report"));
    }
    return endpoints;
}

// The hub's complaints (ERROR and FATAL lines, the first few), for a note
// when it refuses what the benchmark needs.
std::string HubErrors(const Hub& hub)
{
    // Reads a copy of the output as text, line by line; with no matching line the result is empty
    // and the caller's note stays as it is.
    std::istringstream output(hub.Output());
    std::string errors;
    int kept = 0;
    for (std::string line; std::getline(output, line) && kept < 3;) {
        // A search limited to position 0 is a prefix test: a line that merely mentions "[ ERROR ]"
        // further along is not kept.
        if (line.rfind("[ ERROR ]", 0) == 0 || line.rfind("[ FATAL ]", 0) == 0) {
            // The line break comes first, so the text can be appended directly to a note and each
            // complaint is indented below it.
            errors += "\n    " + line;
            ++kept;
        }
    }
    return errors;
}

// Scenario numbers for the single latency device and the footprint devices, set well apart from
// the small numbers that the loops over device counts start from.
constexpr unsigned kLatencyScenario = 90;
// A negative nice value asks for more CPU priority than normal, which usually needs a privilege;
// main records what was really obtained.
constexpr int kNice = -10;
constexpr unsigned kFootprintScenario = 91;

// Appends an empty result and returns a reference into results.paths. Another append may move the
// elements, so the reference is good only until the next call; each Run function calls this once,
// at its start, and is done with the reference when it returns. A path that fails later still has
// its entry, and main's check then finds it lacking runs.
SPath& AddPath(SResults& results, const std::string& key, const std::string& label)
{
    results.paths.push_back(SPath{});
    results.paths.back().key = key;
    results.paths.back().label = label;
    return results.paths.back();
}

// The sustained rate and the steady run of one path at one device count.
void MeasurePaced(const SOptions& options, SPath& path, IReportClients& clients, SResults& results,
                  const CpuReader& serverCpu = {})
{
    // Nothing is timed before a report has come back as an event. ZeroMQ connects and subscribes
    // in the background, and what is published before the subscription arrives is lost, which
    // would look like loss on the path. On failure neither list grows, so main sees fewer runs
    // than device counts.
    if (!Synchronise(clients)) {
        results.notes.push_back(path.label + ": no event came back for a report at " +
                                std::to_string(clients.Devices()) + " devices");
        return;
    }
    if (Wanted(options, "throughput")) {
        std::cerr << path.label << ": sustained rate, " << clients.Devices() << " device(s)..." << std::endl;
        // The CPU reader is passed on for paths whose server is a process of its own; the raw
        // ZeroMQ paths leave it empty.
        path.sustained.push_back(FindSustainedRate(clients, options.plan, serverCpu));
    }
    if (Wanted(options, "latency")) {
        std::cerr << path.label << ": steady " << options.steadyRate << "/s, " << clients.Devices() << " device(s)..."
                  << std::endl;
        // Runs at the same fixed rate for each path, which makes the latencies comparable; the
        // rate search above ends at a different rate for each path.
        path.steady.push_back(RunPaced(clients, options.steadyRate, options.plan.verify, serverCpu));
    }
}

// Measures everything about the hub's paths on one hub process: for each device count the paced
// runs and the blast, then round trips and requests with a single device. A hub that does not
// start ends the function; a count whose devices are refused is noted and skipped, and the next
// count still runs.
void RunHub(const SOptions& options, const TemporaryDirectory& directory, SResults& results)
{
    SPath& path = AddPath(results, "hub", "hub");
    Hub hub(options.core, directory, "hub-paths");
    if (!hub.Started()) {
        results.notes.push_back("the hub for the report and request paths did not start: " + hub.Output());
        return;
    }
    // Reads the CPU time of the hub's process alone, so the work of the clients in this process is
    // not charged to the hub. It refers to the local hub and must not outlive it.
    const auto cpu = [&hub] { return ReadProcessStatus(hub.Pid()).cpuSeconds; };
    for (std::size_t index = 0; index < options.deviceCounts.size(); ++index) {
        const unsigned devices = options.deviceCounts[index];
        const auto scenario = Scenario(static_cast<unsigned>(index + 1), devices);
        const unsigned registered = hub.RegisterDevices("bench-if-" + std::to_string(devices), scenario.ids);
        // A count is measured only with all its devices. If 99 of 100 were accepted, waiting for
        // events of the refused one would show up as loss, so the count is noted and left out.
        if (registered != devices) {
            results.notes.push_back("hub accepted " + std::to_string(registered) + " of " + std::to_string(devices) +
                                    " devices" + HubErrors(hub));
            continue;
        }
        {
            // The clients live in a block of their own: their sockets are closed before the blast
            // below opens its own on the same endpoints.
            ZmqReportClients clients(hub.Clients(), HubReportEndpoints(scenario.ids), scenario.reports, scenario.events,
                                     Hub::Endpoint("system"));
            MeasurePaced(options, path, clients, results, cpu);
        }
        if (Wanted(options, "throughput")) {
            std::cerr << "hub: open-loop blast, " << devices << " device(s)..." << std::endl;
            // Pushes a fixed number of messages instead of following a rate. It is independent of
            // MeasurePaced and runs even if that could not synchronise.
            path.blast.push_back(MeasureReportThroughput(hub.Clients(), HubReportEndpoints(scenario.ids),
                                                         scenario.reports, Hub::Endpoint("system"), options.messages,
                                                         cpu));
        }
    }
    if (Wanted(options, "latency")) {
        const auto scenario = Scenario(kLatencyScenario, 1);
        // RegisterDevices returns how many devices were accepted, so 1 is complete success here.
        if (hub.RegisterDevices("bench-latency-if", scenario.ids) != 1) {
            results.notes.push_back("hub refused the latency device" + HubErrors(hub));
            return;
        }
        std::cerr << "hub: round trips..." << std::endl;
        path.roundTrip = MeasureReportLatency(hub.Clients(), HubReportEndpoints(scenario.ids).front(),
                                              scenario.reports.front(), Hub::Endpoint("system"), options.samples);
        path.hasRoundTrip = true;
        // The device is cached now: its reports went through the hub.
        if (hub.Register("applications/register", "bench-app") != "OK") {
            results.notes.push_back("hub refused the application");
            return;
        }
        // Asks for the state of the device that has just reported, hence the order: round trips
        // first, requests second. RunRawHops sends the same kind of request for the same device
        // id, so the two latencies can be compared.
        results.hubRequestLatency =
            MeasureRequestLatency(hub.Clients(), Hub::Endpoint("applications/bench-app/request"),
                                  StateRequestFrame(scenario.ids.front()), options.samples);
    }
    std::cerr << "stopping the hub..." << std::endl;
    // Stopping has a generous limit because the hub has served many devices by now. A hub that
    // overruns it leaves a note, and any note makes the run end with exit code 1.
    if (!hub.Stop(300s)) {
        results.notes.push_back("the hub did not stop within 300 s of SIGTERM; killed");
    }
}

// Runs the sequence of RunHub over MinimalReportPath, without registration or requests. No CPU
// reader is passed, as there is no separate server process to read.
void RunRawMinimal(const SOptions& options, SResults& results)
{
    SPath& path = AddPath(results, "raw_minimal", "raw zmq minimum");
    ZmqContext clients;
    for (std::size_t index = 0; index < options.deviceCounts.size(); ++index) {
        const unsigned devices = options.deviceCounts[index];
        const auto scenario = Scenario(static_cast<unsigned>(index + 1), devices);
        // Declared outside the block below so that it outlives the paced clients and then serves
        // the blast. Each device count gets a new path built from its own frames.
        MinimalReportPath raw(scenario.reports, scenario.events);
        {
            ZmqReportClients ends(clients, raw.ReportEndpoints(), scenario.reports, scenario.events,
                                  MinimalReportPath::SystemEndpoint());
            MeasurePaced(options, path, ends, results);
        }
        if (Wanted(options, "throughput")) {
            std::cerr << path.label << ": open-loop blast, " << devices << " device(s)..." << std::endl;
            path.blast.push_back(MeasureReportThroughput(clients, raw.ReportEndpoints(), scenario.reports,
                                                         MinimalReportPath::SystemEndpoint(), options.messages));
        }
    }
    if (Wanted(options, "latency")) {
        const auto scenario = Scenario(kLatencyScenario, 1);
        // A fresh path with one device, so the round trips do not share it with the devices of the
        // loop, whose paths are gone by now.
        MinimalReportPath raw(scenario.reports, scenario.events);
        path.roundTrip = MeasureReportLatency(clients, raw.ReportEndpoints().front(), scenario.reports.front(),
                                              MinimalReportPath::SystemEndpoint(), options.samples);
        path.hasRoundTrip = true;
    }
}

// Same sequence as RunRawMinimal over RawReportPath, plus the raw counterpart of the hub's request
// latency at the end.
void RunRawHops(const SOptions& options, SResults& results)
{
    SPath& path = AddPath(results, "raw_hops", "raw zmq, hub's hops");
    ZmqContext clients;
    for (std::size_t index = 0; index < options.deviceCounts.size(); ++index) {
        const unsigned devices = options.deviceCounts[index];
        const auto scenario = Scenario(static_cast<unsigned>(index + 1), devices);
        RawReportPath raw(scenario.events);
        {
            ZmqReportClients ends(clients, raw.ReportEndpoints(), scenario.reports, scenario.events,
                                  RawReportPath::SystemEndpoint());
            MeasurePaced(options, path, ends, results);
        }
        if (Wanted(options, "throughput")) {
            std::cerr << path.label << ": open-loop blast, " << devices << " device(s)..." << std::endl;
            path.blast.push_back(MeasureReportThroughput(clients, raw.ReportEndpoints(), scenario.reports,
                                                         RawReportPath::SystemEndpoint(), options.messages));
        }
    }
    if (Wanted(options, "latency")) {
        const auto scenario = Scenario(kLatencyScenario, 1);
        {
            // Limited to this block so that the report path is torn down before the request path
            // starts and the two do not compete while requests are timed.
            RawReportPath raw(scenario.events);
            path.roundTrip = MeasureReportLatency(clients, raw.ReportEndpoints().front(), scenario.reports.front(),
                                                  RawReportPath::SystemEndpoint(), options.samples);
            path.hasRoundTrip = true;
        }
        // The reply is built once, in advance, so the request latency holds no cost of composing
        // it.
        RawRequestPath request(CachedReplyFrame(scenario.ids.front()));
        results.rawRequestLatency = MeasureRequestLatency(clients, RawRequestPath::RequestEndpoint(),
                                                          StateRequestFrame(scenario.ids.front()), options.samples);
    }
}

// Runs the broker as a child process and measures it with the MQTT clients. The paced runs cover
// each device count, but blast and round trips use one device; this is why main asks for a
// sustained run per count but only for one blast per path.
void RunMqtt(const SOptions& options, const TemporaryDirectory& directory, SResults& results)
{
    SPath& path = AddPath(results, "mosquitto", "mosquitto QoS 0");
    MqttBroker broker(options.mosquitto, directory);
    if (!broker.Ready()) {
        results.notes.push_back("mosquitto did not start: " + broker.Output());
        return;
    }
    // As for the hub, only the broker's own process is counted, not the MQTT clients in this one.
    const auto cpu = [&broker] { return ReadProcessStatus(broker.Pid()).cpuSeconds; };
    for (std::size_t index = 0; index < options.deviceCounts.size(); ++index) {
        const auto scenario = Scenario(static_cast<unsigned>(index + 1), options.deviceCounts[index]);
        MqttReportClients clients(broker.Port(), scenario.reports);
        MeasurePaced(options, path, clients, results, cpu);
    }
    // The report of device 0 of scenario 1, the same frame that the first paced run starts with,
    // so the payload matches the other paths.
    const auto payload = ReportFrame(DeviceId(1, 0));
    if (Wanted(options, "throughput")) {
        std::cerr << "mosquitto: open-loop blast, 1 device..." << std::endl;
        path.blast.push_back(MeasureMqttThroughput(broker, payload, options.messages));
    }
    if (Wanted(options, "latency")) {
        std::cerr << "mosquitto: round trips..." << std::endl;
        path.roundTrip = MeasureMqttLatency(broker.Port(), payload, options.samples);
        path.hasRoundTrip = true;
    }
}

// Reports every device once, so that it is cached as a working hub's devices
// are, and waits for the hub's events about them.
void ReportOnce(Hub& hub, const SScenario& scenario, std::size_t from)
{
    ZmqSocket subscriber(hub.Clients(), ZMQ_SUB);
    // A receive limit of 0 means no limit in ZeroMQ, so a burst of events from many devices is
    // queued rather than dropped at this socket. The option is set before connecting because it
    // applies only to connections made afterwards.
    subscriber.Option(ZMQ_RCVHWM, 0).Connect(Hub::Endpoint("system"));
    std::vector<ZmqSocket> pushers;
    std::vector<std::string> frames;
    for (std::size_t index = from; index < scenario.ids.size(); ++index) {
        // Socket and frame are added together, so pusher i sends the report of its own device.
        pushers.emplace_back(hub.Clients(), ZMQ_PUSH)
            .Connect(Hub::Endpoint("devices/" + scenario.ids[index] + "/report"));
        frames.push_back(scenario.reports[index]);
    }
    // If the hub accepted no device in this step there is no event to wait for.
    if (!pushers.empty()) {
        SynchroniseSubscriber(subscriber, pushers, frames);
    }
}

// Takes one footprint reading of an idle hub. It first waits for the settle time, so that work
// left from registering and reporting has a chance to end, then reads the process at both ends of
// the window. Memory, threads and descriptors come from the second reading; the context switches
// are a difference between the two.
SFootprintPoint MeasurePoint(const Hub& hub, unsigned devices, unsigned registered, std::chrono::milliseconds settle,
                             std::chrono::milliseconds window)
{
    std::this_thread::sleep_for(settle);
    SFootprintPoint point;
    point.devices = devices;
    point.registered = registered;
    const auto before = ReadProcessStatus(hub.Pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(window);
    const auto after = ReadProcessStatus(hub.Pid());
    // The elapsed time is measured because a sleep may last longer than asked; dividing by the
    // nominal window would then give too high a rate.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    point.residentKb = after.residentKb;
    point.anonymousKb = after.anonymousKb;
    point.privateDirtyKb = after.privateDirtyKb;
    point.fileKb = after.fileKb;
    point.threads = after.threads;
    point.descriptors = after.descriptors;
    // Wake-ups of the idle process per second: a counter that goes from 1200 to 1250 in 5 s gives
    // 10.
    point.voluntarySwitchesPerSecond =
        static_cast<double>(after.voluntarySwitches - before.voluntarySwitches) / seconds;
    return point;
}

// Grows one fresh hub step by step and takes a reading at each size. The hub is separate from the
// one in RunHub so that memory used by the earlier measurements does not count. Registration and
// stopping are timed on the way.
void RunFootprint(const SOptions& options, const TemporaryDirectory& directory, SResults& results)
{
    std::cerr << "footprint: starting a fresh hub..." << std::endl;
    Hub hub(options.core, directory, "hub-footprint");
    if (!hub.Started()) {
        results.notes.push_back("the hub for the footprint did not start: " + hub.Output());
        return;
    }
    // The reading without devices comes before any registration and is the base from which the
    // cost per device can be told.
    results.footprint.push_back(MeasurePoint(hub, 0, 0, options.settle, options.idleWindow));
    // Ids for the largest count are made once; the steps below take consecutive slices of them.
    const auto scenario = Scenario(kFootprintScenario, options.footprintCounts.back());
    if (hub.Register("interfaces/register", "bench-footprint-if") != "OK") {
        results.notes.push_back("hub refused the footprint interface");
        return;
    }
    unsigned registered = 0;
    // Counts attempts, while registered counts acceptances. It keeps its value between steps: with
    // 100 and 1000 the first step handles devices 0 to 99, the second 100 to 999. A refused device
    // is not tried again.
    std::size_t next = 0;
    // Sums only the registration loops; the reports, the settling and the idle windows between
    // them are not included.
    Clock::duration registering{};
    for (const unsigned target : options.footprintCounts) {
        std::cerr << "footprint: " << target << " devices..." << std::endl;
        // Holds just the accepted devices of this step. The earlier ones have reported already,
        // and a refused one has no report endpoint to use.
        SScenario part;
        const auto start = Clock::now();
        for (; next < target; ++next) {
            if (hub.Register("interfaces/bench-footprint-if/register", scenario.ids[next]) == "OK") {
                ++registered;
                part.ids.push_back(scenario.ids[next]);
                part.reports.push_back(scenario.reports[next]);
            }
        }
        registering += Clock::now() - start;
        // Must come before the reading, so that the memory of cached devices is part of it.
        ReportOnce(hub, part, 0);
        // Recorded even when devices were refused; the point carries both the target and the
        // number really registered.
        results.footprint.push_back(MeasurePoint(hub, target, registered, options.settle, options.idleWindow));
        if (registered < target) {
            results.notes.push_back("footprint: the hub accepted " + std::to_string(registered) + " of " +
                                    std::to_string(target) + " devices" + HubErrors(hub));
        }
    }
    results.registrationSeconds = std::chrono::duration<double>(registering).count();
    std::cerr << "footprint: stopping the hub..." << std::endl;
    const auto stopping = Clock::now();
    // A stop time is stored only if the hub ended by itself, since after a kill it would merely
    // show the limit.
    if (hub.Stop(300s)) {
        results.footprintStopSeconds = std::chrono::duration<double>(Clock::now() - stopping).count();
    } else {
        results.notes.push_back("the footprint hub did not stop within 300 s of SIGTERM; killed");
    }
}

// Measures the hub program and its libraries without symbols. The stripped copies go to the
// temporary directory, so the installed files stay untouched.
void RunSizes(const SOptions& options, const TemporaryDirectory& directory, SResults& results)
{
    const std::vector<std::string> files = {
        options.core,
        options.libraries + "/libtarnweld-base.so",
        options.libraries + "/libtarnweld-ipc.so",
        options.libraries + "/libtarnweld-serializer.so",
        options.libraries + "/libtarnweld-core.so",
        options.libraries + "/libtarnweld-crypto.so",
    };
    for (const auto& file : files) {
        const auto name = std::filesystem::path(file).filename().string();
        const auto stripped = (directory.Path() / (name + ".stripped")).string();
        std::error_code error;
        // A file that is missing or cannot be stripped costs only its own entry; the others are
        // still measured.
        if (RunProgram({"strip", "--strip-all", "-o", stripped, file}) != 0) {
            results.notes.push_back("cannot strip " + file);
            continue;
        }
        results.strippedBytes.emplace_back(name, std::filesystem::file_size(stripped, error));
    }
}

// Runs one section and turns an exception into a note. The following sections still run and the
// results gathered so far are still printed, but the note makes the exit code 1.
void Guarded(const char* what, SResults& results, const std::function<void()>& body)
{
    try {
        body();
    } catch (const std::exception& error) {
        results.notes.push_back(std::string(what) + " failed: " + error.what());
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    SOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::cerr << kUsage;
        return 2;
    }
    // Before any thread exists.
    const auto network = EnterPrivateNetwork();
    // An empty string means success, otherwise it holds the reason. On Linux a change of network
    // namespace affects the calling thread and is inherited by what it starts later, hence the
    // position ahead of any thread.
    if (!network.empty()) {
        std::cerr << "tarnweld-bench: no private network namespace: " << network << "\n";
        return 1;
    }
    SResults results;
    // Before any thread exists as well: threads and children inherit it. On
    // a machine shared with builds, a path's subscriber that waits for a CPU
    // loses events (the publishers' high-water marks), which would measure
    // the other work more than the path.
    errno = 0;
    if (::setpriority(PRIO_PROCESS, 0, kNice) == 0) {
        results.nice = kNice;
    } else {
        errno = 0;
        // Without the privilege the run goes on at the inherited priority, and the results state
        // that value instead of the wanted one.
        results.nice = ::getpriority(PRIO_PROCESS, 0);
    }
    // The settings are copied after parsing, so a smoke run is reported with its reduced numbers.
    results.smoke = options.smoke;
    results.cpus = std::thread::hardware_concurrency();
    results.messages = options.messages;
    results.hubProgram = options.core;
    results.steadyRate = options.steadyRate;
    results.verifySeconds = std::chrono::duration<double>(options.plan.verify).count();
    results.probeSeconds = std::chrono::duration<double>(options.plan.probe).count();
    results.latencySamples = options.samples;
    results.reportBytes = ReportFrame(DeviceId(1, 0)).size();
    results.eventBytes = UpdatedEventFrame(DeviceId(1, 0)).size();
    results.replyBytes = CachedReplyFrame(DeviceId(1, 0)).size();
    // Read again after the last section; the two values show whether other work was on the machine
    // during the run.
    results.loadBefore = LoadAverage();

    TemporaryDirectory directory;
    // The same paths serve both sections, so they are set up if either is wanted and MeasurePaced
    // decides what to run on them.
    const bool paths = Wanted(options, "throughput") || Wanted(options, "latency");
    if (paths) {
        // The paths run one after another, never side by side, so that they do not take CPU from
        // each other.
        Guarded("hub paths", results, [&] { RunHub(options, directory, results); });
        Guarded("raw zmq minimum", results, [&] { RunRawMinimal(options, results); });
        Guarded("raw zmq with the hub's hops", results, [&] { RunRawHops(options, results); });
        Guarded("mosquitto paths", results, [&] { RunMqtt(options, directory, results); });
    }
    if (Wanted(options, "footprint")) {
        Guarded("footprint", results, [&] { RunFootprint(options, directory, results); });
    }
    if (Wanted(options, "sizes")) {
        Guarded("sizes", results, [&] { RunSizes(options, directory, results); });
    }
    if (Wanted(options, "nfc")) {
        Guarded("nfc", results, [&] {
            std::cerr << "nfc: card taps on an emulated reader..." << std::endl;
            // Stored before the measurement, so the delay is in the results even if the
            // measurement throws.
            results.nfcSelectDelayMs = static_cast<int>(kNfcSelectDelayMs);
            results.nfcTapLatency =
                MeasureNfcTapLatency(options.core, options.libraries, directory, options.taps, results.notes);
        });
    }
    if (Wanted(options, "tna")) {
        Guarded("tna", results, [&] {
            std::cerr << "tna: card taps until the POST at the TNA service simulator..." << std::endl;
            // Set first for the same reason: a failed attempt is still marked as one that was
            // made.
            results.tnaMeasured = true;
            results.tnaTapLatency =
                MeasureTnaTapLatency(options.core, options.libraries, directory, options.taps, results.notes);
        });
    }
    results.loadAfter = LoadAverage();

    PrintTable(results, std::cout);
    std::error_code error;
    // The form with an error code does not throw, for instance when --json names a bare file and
    // there is no parent directory to create.
    std::filesystem::create_directories(std::filesystem::path(options.json).parent_path(), error);
    // The stream is a temporary that closes at the end of the statement, so the file is written
    // out before its path is printed below.
    std::ofstream(options.json) << ToJson(results);
    std::ofstream(options.svg) << SvgChart(results);
    std::cout << "JSON: " << options.json << "\nSVG: " << options.svg << std::endl;

    // Smoke runs only prove that every path still works end to end.
    bool complete = results.notes.empty();
    if (paths) {
        for (const auto& path : results.paths) {
            if (Wanted(options, "throughput")) {
                // Three device counts need three sustained runs. If the hub refused one count, two
                // of three are present and the run is incomplete.
                complete = complete && path.sustained.size() == options.deviceCounts.size() && !path.blast.empty();
                for (const auto& run : path.sustained) {
                    // A run that exists but received nothing in its verified trial does not count
                    // as working.
                    complete = complete && run.trials > 0 && run.verified.received > 0;
                }
            }
            if (Wanted(options, "latency")) {
                complete = complete && path.steady.size() == options.deviceCounts.size() && path.roundTrip.samples > 0;
            }
        }
        if (Wanted(options, "latency")) {
            complete = complete && results.hubRequestLatency.samples > 0;
        }
    }
    if (Wanted(options, "nfc")) {
        complete = complete && results.nfcTapLatency.samples > 0;
    }
    if (Wanted(options, "tna")) {
        complete = complete && results.tnaTapLatency.samples > 0;
    }
    // Exit code 1 covers any note and any missing result, 2 is kept for wrong usage.
    return complete ? 0 : 1;
}
