// ktr540-sim: a KTR540 BLE module on a pseudo-terminal for the demo.
//
//   ktr540-sim --link /tmp/ktr540 [--protocol 5|6] [--interval-ms 1000]
//              [--advertise AABBCCDDEEFF:-60:0201061AFF...] ...
//              [--line-rate-flood on|off] [--flood-baud 115200]
//
// Prints the pty's path, serves until SIGINT or SIGTERM, then removes the link.
// SIGUSR1 sends one flood of 100 discovery reports from random addresses;
// SIGUSR2 switches the flood at the full line rate on or off.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "tarnweld/sim/Ktr540Simulator.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t floodsRequested = 0;
volatile sig_atomic_t lineFloodToggles = 0;

constexpr std::size_t kFloodSize = 100;

void OnSignal(int)
{
    stopRequested = 1;
}

void OnFloodSignal(int)
{
    // A counter instead of a flag, so two signals handled within one round of the main loop lead
    // to two floods.
    floodsRequested = floodsRequested + 1;
}

void OnLineFloodSignal(int)
{
    lineFloodToggles = lineFloodToggles + 1;
}

// Appends to bytes without clearing it first. "020106" gives 02 01 06, empty text succeeds and
// adds nothing, and an odd number of digits fails.
bool ParseHex(const std::string& text, Tarnweld::Simulators::Ktr540Simulator::Bytes& bytes)
{
    if (text.size() % 2 != 0) {
        return false;
    }
    for (std::size_t at = 0; at < text.size(); at += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(at, 2);
        const long value = std::strtol(pair.c_str(), &end, 16);
        // strtol stops at the first character that is no digit: for "0G" it ends after one
        // character, and the pair is refused.
        if (end != pair.c_str() + 2) {
            return false;
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

// ADDRESS:RSSI:ADVERTISING, the address and data in hexadecimal.
bool ParseAdvertiser(const std::string& text, Tarnweld::Simulators::Ktr540Simulator::SAdvertiser& advertiser)
{
    const auto first = text.find(':');
    // When the first colon is missing, npos is passed on as the start and finds nothing, so one
    // check covers both. A third colon would land in the data part and fail there as bad
    // hexadecimal.
    const auto second = text.find(':', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        return false;
    }
    // Needed because ParseHex appends; leftover bytes would spoil the size check.
    advertiser.address.clear();
    if (!ParseHex(text.substr(0, first), advertiser.address) || advertiser.address.size() != 6) {
        return false;
    }
    advertiser.rssi = static_cast<std::int8_t>(std::atoi(text.substr(first + 1, second - first - 1).c_str()));
    return ParseHex(text.substr(second + 1), advertiser.advertising);
}

int Usage()
{
    std::cerr << "usage: ktr540-sim --link PATH [--protocol 5|6] [--interval-ms N] "
                 "[--advertise ADDRESS:RSSI:HEXDATA]... [--line-rate-flood on|off] [--flood-baud N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    Tarnweld::Simulators::Ktr540Simulator::SOptions options;
    std::vector<Tarnweld::Simulators::Ktr540Simulator::SAdvertiser> advertisers;
    bool lineFlood = false;
    unsigned floodBaud = 115200;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (index + 1 >= argc) {
            return Usage();
        }
        const std::string value = argv[++index];
        if (argument == "--link") {
            options.link = value;
        } else if (argument == "--protocol") {
            options.protocolVersion = static_cast<std::uint16_t>(std::atoi(value.c_str()));
        } else if (argument == "--interval-ms") {
            options.advertisingInterval = std::chrono::milliseconds(std::atoi(value.c_str()));
        } else if (argument == "--advertise") {
            Tarnweld::Simulators::Ktr540Simulator::SAdvertiser advertiser;
            if (!ParseAdvertiser(value, advertiser)) {
                std::cerr << "bad advertiser: " << value << "\n";
                return Usage();
            }
            advertisers.push_back(advertiser);
        } else if (argument == "--line-rate-flood" && (value == "on" || value == "off")) {
            lineFlood = value == "on";
        } else if (argument == "--flood-baud" && std::atoi(value.c_str()) > 0) {
            floodBaud = static_cast<unsigned>(std::atoi(value.c_str()));
        } else {
            return Usage();
        }
    }
    if (options.link.empty()) {
        return Usage();
    }
    ::signal(SIGINT, OnSignal);
    ::signal(SIGTERM, OnSignal);
    ::signal(SIGUSR1, OnFloodSignal);
    ::signal(SIGUSR2, OnLineFloodSignal);
    Tarnweld::Simulators::Ktr540Simulator simulator(options);
    simulator.SetAdvertisers(advertisers);
    try {
        simulator.Start();
    } catch (const std::exception& error) {
        std::cerr << "ktr540-sim: " << error.what() << "\n";
        return 1;
    }
    std::cout << "ktr540-sim: serving on " << simulator.PortPath() << std::endl;
    const auto switchLineFlood = [&](bool on) {
        if (on) {
            simulator.StartLineRateFlood(floodBaud);
        } else {
            simulator.StopLineRateFlood();
        }
        std::printf("ktr540-sim: line-rate flood at %u baud %s (%zu frames so far)\n", floodBaud, on ? "on" : "off",
                    simulator.FloodFramesSent());
    };
    if (lineFlood) {
        switchLineFlood(true);
    }
    std::size_t reported = 0;
    sig_atomic_t floodsSent = 0;
    sig_atomic_t lineFloodToggled = 0;
    while (!stopRequested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (; lineFloodToggled != lineFloodToggles; ++lineFloodToggled) {
            lineFlood = !lineFlood;
            switchLineFlood(lineFlood);
        }
        for (; floodsSent != floodsRequested; ++floodsSent) {
            simulator.Flood(kFloodSize);
            std::printf("ktr540-sim: flood of %zu random advertisers sent\n", kFloodSize);
        }
        const auto commands = simulator.Commands();
        for (; reported < commands.size(); ++reported) {
            // The data in hex too, so that a demo shows what the module is
            // being programmed with (advertising data, addresses, intervals).
            std::printf("ktr540-sim: command 0x%02X with %zu bytes:", commands[reported].id,
                        commands[reported].data.size());
            for (const auto byte : commands[reported].data) {
                std::printf(" %02X", static_cast<unsigned>(byte));
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    return 0;
}
