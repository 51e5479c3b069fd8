#pragma once

// The time-and-attendance path: a card placed on the emulated PN532 until
// its POST /iot/activity arrives at the TNA service simulator. A real hub
// loads di-pn532, di-securebeacon (the authorization token) and app-tna.

#include <string>
#include <vector>

#include "Processes.h"
#include "Results.h"

namespace Tarnweld::Bench {

// Fixed waits of the application inside the figure: the tag-scan beep (a
// short beep and as long a pause) sounds before the punch is queued, and a
// queued punch waits for the next pass of the queue handler.
constexpr unsigned kTnaTagScanBeepMs = 120;
constexpr unsigned kTnaQueuePassMs = 100;

// taps sequential taps of distinct cards (select delay 0 ms); a tap whose POST
// does not arrive within 10 s counts as lost. notes gets the reason when the
// path could not be measured at all.
SLatency MeasureTnaTapLatency(const std::string& coreProgram, const std::string& libraries,
                              const TemporaryDirectory& directory, unsigned taps, std::vector<std::string>& notes);

}  // namespace Tarnweld::Bench
