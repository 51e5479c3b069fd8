#pragma once

// The figures of a run drawn as one SVG picture: sustained rate and p99
// latency against devices for the hub beside its baselines, threads and
// private memory against registered devices beside their goals.

#include <string>

#include "Results.h"

namespace Tarnweld::Bench {

std::string SvgChart(const SResults& results);

}  // namespace Tarnweld::Bench
