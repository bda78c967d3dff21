// The sanitizer reads log lines that outside input reaches (host names,
// server answers, the core's output). Any input must come back without an
// exception or a crash, in bounded time, and the same way every time: one
// sanitizer gives a value the same placeholder on a second pass, and two
// sanitizers agree. Whatever stands around a named password on the lines
// before and after it, the password must not come out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diag/sanitizer.h"

namespace {

constexpr std::string_view kPlanted = "Zq81xK0pW3mN7";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  velquora::diag::Sanitizer a;
  std::string first = a.Text(in);
  if (a.Text(in) != first) __builtin_trap();
  velquora::diag::Sanitizer b;
  if (b.Text(in) != first) __builtin_trap();
  if (in.empty() != first.empty()) __builtin_trap();

  // The input as the lines around a password line of the report.
  if (in.find(kPlanted) == std::string_view::npos) {
    std::vector<std::string> lines = {std::string(in), "password=" + std::string(kPlanted),
                                      std::string(in)};
    velquora::diag::Sanitizer c;
    for (const auto& l : c.Lines(lines))
      if (l.find(kPlanted) != std::string::npos) __builtin_trap();
  }
  return 0;
}
