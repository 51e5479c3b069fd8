#include "NfcPath.h"

#include <signal.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "Zmq.h"
#include "tarnweld/core/Channels.h"
#include "tarnweld/sim/Pn532Emulator.h"

namespace Tarnweld::Bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Simulators::PN532::Emulator;

constexpr const char* kDeviceId = "pn532-device";
constexpr std::uint8_t kInListPassiveTarget = 0x4A;

// Waits until the reader has asked for a target at least count times.
bool WaitForSearches(const Emulator& emulator, std::size_t count, std::chrono::milliseconds bound)
{
    // The bound keeps a hub that has stopped polling from hanging the run; the caller then gives
    // up on the remaining taps.
    const auto deadline = Clock::now() + bound;
    while (emulator.CommandCount(kInListPassiveTarget) < count) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Receives events until one names the reader's device; false after the bound.
bool WaitForReaderEvent(ZmqSocket& subscriber, Clock::time_point deadline)
{
    while (Clock::now() < deadline) {
        // Receive comes back empty after the socket's 100 ms time-out, so the deadline is looked
        // at again even when no event arrives. Events that do not name the reader are read and
        // dropped.
        const auto frame = subscriber.Receive();
        if (frame && frame->find(kDeviceId) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

SLatency MeasureNfcTapLatency(const std::string& coreProgram, const std::string& libraries,
                              const TemporaryDirectory& directory, unsigned taps, std::vector<std::string>& notes)
{
    const std::string port = (directory.Path() / "pn532").string();
    Emulator emulator(port);
    if (!emulator.IsServing()) {
        notes.push_back("nfc: no emulated reader: " + emulator.Error());
        return {};
    }
    // The shortest after-success pause the module takes; no pause before a search.
    const auto moduleConfig = directory.Write(
        "di-pn532.cfg", "{\"di-pn532\": {\"connection_string\": \"pn532_uart:" + port +
                            "\", \"select_target_loop_delay_ms\": " + std::to_string(kNfcSelectDelayMs) +
                            ", \"after_success_read_delay_ms\": 500, \"retry_after_error_loop_delay_ms\": 500}}\n");
    const auto config = directory.Write("hub-nfc.cfg",
                                        "{\n"
                                        "  \"plugins\": {\"path\": \"" +
                                            libraries +
                                            "\", \"list\": []},\n"
                                            "  \"modules\": {\"path\": \"" +
                                            libraries +
                                            "\", \"list\": [{\"module\": \"di-pn532.so\", "
                                            "\"config\": \"" +
                                            moduleConfig +
                                            "\"}]}\n"
                                            "}\n");
    ChildProcess hub({coreProgram, "-c", config}, (directory.Path() / "hub-nfc.log").string());
    if (!hub.WaitForOutput("\tTarnweldCore:\tService started.\n", 60s)) {
        notes.push_back("nfc: the hub with di-pn532 did not start");
        return {};
    }
    ZmqContext clients;
    std::vector<double> microseconds;
    std::uint64_t lost = 0;
    {
        ZmqSocket subscriber(clients, ZMQ_SUB);
        subscriber.Option(ZMQ_RCVHWM, 0).Connect(Core::Channels::IpcEndpoint(Core::Channels::System().name));
        subscriber.SetReceiveTimeout(100ms);
        // The first tap registers the device and proves the subscription;
        // it is not counted.
        for (unsigned tap = 0; tap <= taps; ++tap) {
            // The reader searches again once the previous card is gone and
            // its after-success pause is over: two searches without a target.
            emulator.RemoveTarget();
            const auto searches = emulator.CommandCount(kInListPassiveTarget);
            if (!WaitForSearches(emulator, searches + 2, 10s)) {
                notes.push_back("nfc: the reader stopped searching; see " +
                                (directory.Path() / "hub-nfc.log").string());
                break;
            }
            const std::uint8_t uid[] = {0x04, static_cast<std::uint8_t>(tap >> 8), static_cast<std::uint8_t>(tap),
                                        0x5A};
            const auto placed = Clock::now();
            emulator.PresentCard({std::begin(uid), std::end(uid)});
            const bool seen = WaitForReaderEvent(subscriber, placed + 5s);
            const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - placed).count();
            if (tap == 0) {
                if (!seen) {
                    notes.push_back("nfc: no event for the first card");
                    break;
                }
                continue;
            }
            if (seen) {
                microseconds.push_back(elapsed);
            } else {
                ++lost;
            }
        }
    }
    clients.Terminate();
    std::cerr << "nfc: stopping the hub..." << std::endl;
    if (!hub.Stop(SIGTERM, 60s)) {
        notes.push_back("nfc: the hub did not stop within 60 s of SIGTERM; killed");
    }
    return Summarise(std::move(microseconds), lost);
}

}  // namespace Tarnweld::Bench
