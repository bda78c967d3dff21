#include "main/timing.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velquora::main {

namespace {

bool Enabled() {
  static const bool on = [] {
    const char* v = std::getenv("VELQUORA_TIMING");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

}  // namespace

void Mark(std::string_view step) {
  if (!Enabled()) return;
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  double ms = std::chrono::duration<double, std::milli>(now).count();
  // One write per line, so marks from several threads do not interleave.
  std::string line = "velquora-timing " + std::to_string(ms) + " " + std::string(step) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace velquora::main
