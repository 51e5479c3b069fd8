#pragma once

// The NFC reader's path: a card placed on an emulated PN532 until the hub
// publishes the reader device's event on core/system. A real hub loads the
// di-pn532 module, whose real libnfc drives the emulator over a pty.

#include <string>

#include "Processes.h"
#include "Results.h"

namespace Tarnweld::Bench {

// The select delay the measured module runs with: the figure includes it.
constexpr unsigned kNfcSelectDelayMs = 0;

// taps sequential taps, each a new card placed while the reader searches;
// a tap without an event within 5 s counts as lost. notes gets the reason
// when the path could not be measured at all.
SLatency MeasureNfcTapLatency(const std::string& coreProgram, const std::string& libraries,
                              const TemporaryDirectory& directory, unsigned taps, std::vector<std::string>& notes);

}  // namespace Tarnweld::Bench
