// Timings of the process's start and exit, for the launch benchmark
// (bench/entry): with VELQUORA_TIMING=1 in the environment, Mark prints
//   velquora-timing <steady clock in ms> <step>
// on standard error. The steady clock is CLOCK_MONOTONIC on Linux, the same
// clock a benchmark process reads, so its figures line up with the
// benchmark's own. Without the variable a mark costs one test of a flag.
#pragma once

#include <string_view>

namespace velquora::main {

void Mark(std::string_view step);

}  // namespace velquora::main
