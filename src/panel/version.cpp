/*
 * Reads a version text into a list of numbers and compares two such lists from left to right,
 * where the first differing part decides.
 */
#include "panel/version.h"

#include <algorithm>
#include <limits>

#include "base/ascii.h"
#include "base/trim.h"

namespace velquora::panel {

std::vector<int64_t> ParseVersion(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.starts_with('V')) v.remove_prefix(1);
  std::vector<int64_t> out;
  if (v.empty()) return out;
  for (;;) {
    size_t dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    size_t digits = 0;
    while (digits < part.size() && base::IsDigit(part[digits])) ++digits;
    if (digits == 0) break;
    int64_t n = 0;
    bool overflow = false;
    for (size_t i = 0; i < digits; ++i) {
      int d = part[i] - '0';
      // Tested before multiplying, because signed overflow is undefined. A part that is too large
      // ends the parsing, and the parts before it are kept.
      if (n > (std::numeric_limits<int64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      n = n * 10 + d;
    }
    if (overflow) break;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

bool IsNewerVersion(std::string_view candidate, std::string_view current) {
  std::vector<int64_t> a = ParseVersion(candidate);
  std::vector<int64_t> b = ParseVersion(current);
  if (a.empty() || b.empty()) return false;
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // A missing part counts as 0, so 1.2 equals 1.2.0, while 1.2.1 is newer than 1.2.
    int64_t x = i < a.size() ? a[i] : 0;
    int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace velquora::panel
