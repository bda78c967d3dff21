#include <cstdint>
#include <string>

#include "logging/logging.h"

namespace velquora::logging {

namespace {

// Writes v / 10^prec's fractional digits (trailing zeros dropped, no point
// when nothing is left) in front of position w; returns the new w and v /
// 10^prec.
std::pair<size_t, uint64_t> FormatFraction(char* buf, size_t w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// "72h3m0.5s", "1.5s", "300ms", "2µs", "0s": the largest units first, the
// seconds (or the one sub-second unit) with as many decimals as needed.
std::string FormatDuration(base::Duration d) {
  char buf[40];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1'000ULL) {
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = FormatFraction(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace velquora::logging
