/*
 * Reads two response headers leniently: an unusable number becomes 0 and never an error.
 * ParseSubscriptionUserInfo collects the pairs in a map first and then picks out its four keys.
 * The two parsers differ in strictness: a traffic figure of "12.5" reads as 12, while an interval
 * of "12h" reads as 0.
 */
#include "panel/subscription_userinfo.h"

#include <limits>
#include <map>

#include "base/trim.h"

namespace velquora::panel {

namespace {

// An optionally signed decimal integer read from the start of the trimmed
// text; the first non-digit ends it. No digits or an overflow give 0.
int64_t LeadingNumber(std::string_view s) {
  s = base::TrimSpace(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Accumulate as a negative number so that the minimum value fits.
  int64_t n = 0;
  size_t digits = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    int d = c - '0';
    // Tests whether n * 10 - d would fall below the minimum before computing it. With n at
    // -922337203685477580, a digit 8 still fits and a 9 gives 0.
    if (n < (std::numeric_limits<int64_t>::min() + d) / 10) return 0;
    n = n * 10 - d;
    ++digits;
  }
  if (digits == 0) return 0;
  if (negative) return n;
  // The minimum has no positive counterpart, so an unsigned 9223372036854775808 counts as
  // overflow.
  if (n == std::numeric_limits<int64_t>::min()) return 0;
  return -n;
}

}  // namespace

std::optional<SubscriptionUserInfo> ParseSubscriptionUserInfo(std::string_view header) {
  if (base::IsBlank(header)) return std::nullopt;
  std::map<std::string, std::string, std::less<>> pairs;
  while (true) {
    size_t semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    size_t eq = part.find('=');
    // Parts without "=" or starting with it are skipped. A repeated key keeps its last value, and
    // keys are case-sensitive.
    if (eq != std::string_view::npos && eq > 0) {
      pairs[std::string(base::TrimSpace(part.substr(0, eq)))] =
          std::string(base::TrimSpace(part.substr(eq + 1)));
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  if (pairs.empty()) return std::nullopt;
  auto number = [&](std::string_view key) -> int64_t {
    auto it = pairs.find(key);
    return it == pairs.end() ? 0 : LeadingNumber(it->second);
  };
  SubscriptionUserInfo info;
  info.UploadBytes = number("upload");
  info.DownloadBytes = number("download");
  info.TotalBytes = number("total");
  if (int64_t expire = number("expire"); expire > 0) info.ExpireAt = expire;
  return info;
}

int ParseUpdateInterval(std::string_view header) {
  std::string_view s = base::TrimSpace(header);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
    // Checking after each digit keeps n small enough that the next multiplication cannot overflow
    // int64_t.
    if (n > std::numeric_limits<int>::max()) return 0;
  }
  return static_cast<int>(negative ? -n : n);
}

}  // namespace velquora::panel
