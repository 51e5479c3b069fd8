/*
 * Times how long a card placed on an emulated reader takes to show up as a POST at a simulated
 * service, with a real hub process in between. MeasureTnaTapLatency starts the emulator and the
 * simulator before the hub that is configured to use both, then waits for two lines in the hub's
 * output before it taps. Each tap is timed by polling the simulator's record until its POST count
 * passes the count taken beforehand. A set-up that fails leaves a note and an empty summary.
 */
#include "TnaPath.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <thread>

#include "tarnweld/sim/Pn532Emulator.h"
#include "tarnweld/sim/TnaServiceSim.h"

namespace Tarnweld::Bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Simulators::PN532::Emulator;
using Testing::TnaServiceSim;

// Counts every POST in the record, whatever its path, so callers compare the result with an
// earlier count.
std::size_t PostCount(TnaServiceSim& sim)
{
    const auto answer = sim.Command(R"({"cmd":"requests"})");
    std::size_t count = 0;
    for (const auto& request : answer["requests"].GetArray()) {
        count += std::string("POST") == request["method"].GetString();
    }
    return count;
}

// Polls the simulator's record until it holds count POSTs; false after the bound.
bool WaitForPosts(TnaServiceSim& sim, std::size_t count, Clock::time_point deadline)
{
    // The clock is checked before each query, so a query begun just in time may still succeed
    // after the deadline. The query time and the 1 ms pauses are part of the latency the caller
    // measures.
    while (Clock::now() < deadline) {
        if (PostCount(sim) >= count) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

}  // namespace

SLatency MeasureTnaTapLatency(const std::string& coreProgram, const std::string& libraries,
                              const TemporaryDirectory& directory, unsigned taps, std::vector<std::string>& notes)
{
    const std::filesystem::path base = directory.Path() / "tna";
    // This creates base as well, where the reader's port, the log and the application's storage
    // go.
    std::filesystem::create_directories(base / "gpio" / "corvane:buzzer:enable");
    const std::string port = (base / "pn532").string();
    Emulator emulator(port);
    if (!emulator.IsServing()) {
        notes.push_back("tna: no emulated reader: " + emulator.Error());
        return {};
    }
    TnaServiceSim sim;
    sim.Command(R"({"cmd":"clear"})");
    const std::string key = directory.Write("tna/tna.key", "0123456789abcdefghijklmnopqrstuv\n");
    const std::string secret = directory.Write("tna/master.secret", std::string(64, 'b') + "\n");
    ::chmod(key.c_str(), 0600);
    ::chmod(secret.c_str(), 0600);
    // The 500 ms pause after a read is tied to the 600 ms sleep in the tap loop, which must stay
    // the longer of the two.
    const auto pn532 = directory.Write(
        "tna/di-pn532.cfg", "{\"di-pn532\": {\"connection_string\": \"pn532_uart:" + port +
                                "\", \"select_target_loop_delay_ms\": 0, \"after_success_read_delay_ms\": 500,"
                                " \"retry_after_error_loop_delay_ms\": 500}}\n");
    const auto beacon =
        directory.Write("tna/di-securebeacon.cfg",
                        "{\"di-secure-beacon\": {\"pcb_id\": 305441741, \"uuid\": \"0102030405060708090a0b0c0d0e0f10\","
                        " \"tx_power\": 7, \"frame_generation_interval_ms\": 1000, \"master_secret_file\": \"" +
                            secret + "\"}}\n");
    const auto app =
        directory.Write("tna/app-tna.cfg", "{\"app-tna\": {\"nfc_reader_device_id\": \"pn532-device\", \"host\": \"" +
                                               sim.BaseUrl() + "\", \"backup_path\": \"" + (base / "backup").string() +
                                               "\", \"tags_list_storage_path\": \"" + (base / "tags").string() +
                                               "\", \"storage_key_file\": \"" + key + "\", \"gpio_root\": \"" +
                                               (base / "gpio").string() + "/\", \"tag_debounce_time_s\": 10}}\n");
    const auto config = directory.Write("tna/hub.cfg",
                                        "{\n"
                                        "  \"plugins\": {\"path\": \"" +
                                            libraries +
                                            "\", \"list\": []},\n"
                                            "  \"modules\": {\"path\": \"" +
                                            libraries +
                                            "\", \"list\": ["
                                            "{\"module\": \"di-pn532.so\", \"config\": \"" +
                                            pn532 +
                                            "\"},"
                                            "{\"module\": \"di-securebeacon.so\", \"config\": \"" +
                                            beacon +
                                            "\"},"
                                            "{\"module\": \"app-tna.so\", \"config\": \"" +
                                            app +
                                            "\"}]}\n"
                                            "}\n");
    const std::string log = (base / "hub.log").string();
    ChildProcess hub({coreProgram, "-c", config}, log);
    // The match is on exact text, tabs included, so a changed log line in the hub would look like
    // a failed start.
    if (!hub.WaitForOutput("\tTarnweldCore:\tService started.\n", 60s)) {
        notes.push_back("tna: the hub with app-tna did not start");
        return {};
    }
    // The first authorization comes after the 5 s retry period.
    if (!hub.WaitForOutput("\tTNA client:\tauthorized.\n", 30s)) {
        notes.push_back("tna: app-tna was not authorized; see " + log);
        hub.Stop(SIGTERM, 60s);
        return {};
    }
    std::vector<double> microseconds;
    std::uint64_t lost = 0;
    // Taken after the authorization, so that POSTs recorded up to here are not mistaken for a tap.
    std::size_t posts = PostCount(sim);
    // The first tap is not counted: it brings the reader device to the application.
    for (unsigned tap = 0; tap <= taps; ++tap) {
        emulator.RemoveTarget();
        // Past the reader's after-success pause, so that it searches again.
        std::this_thread::sleep_for(600ms);
        // The tap number in the middle bytes keeps the cards distinct: tap 258 gives 04 01 02 7A.
        // A repeated card could fall within the 10 s of tag_debounce_time_s.
        const std::uint8_t uid[] = {0x04, static_cast<std::uint8_t>(tap >> 8), static_cast<std::uint8_t>(tap), 0x7A};
        const auto placed = Clock::now();
        emulator.PresentCard({std::begin(uid), std::end(uid)});
        const bool seen = WaitForPosts(sim, posts + 1, placed + 10s);
        const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - placed).count();
        // Counted afresh rather than raised by one, so that a second POST already recorded for
        // this tap does not satisfy the wait for the next.
        posts = PostCount(sim);
        if (tap == 0) {
            if (!seen) {
                notes.push_back("tna: no POST for the first card; see " + log);
                break;
            }
            continue;
        }
        // A lost tap adds no sample, which keeps its 10 s wait out of the percentiles.
        if (seen) {
            microseconds.push_back(elapsed);
        } else {
            ++lost;
        }
    }
    emulator.RemoveTarget();
    std::cerr << "tna: stopping the hub..." << std::endl;
    // A failed stop only adds a note; the latencies already taken are still returned.
    if (!hub.Stop(SIGTERM, 60s)) {
        notes.push_back("tna: the hub did not stop within 60 s of SIGTERM; killed");
    }
    return Summarise(std::move(microseconds), lost);
}

}  // namespace Tarnweld::Bench
