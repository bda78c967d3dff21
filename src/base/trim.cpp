/*
 * Strips white space from both ends of a text without copying; the returned view points into the
 * caller's bytes. Two helpers measure one space character at the front or the back, and TrimSpace
 * repeats each until it reports zero.
 */
#include "base/trim.h"

#include <array>

namespace velquora::base {

namespace {

// UTF-8 encodings of the non-ASCII White_Space code points.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Returns the byte length of one leading space, so a multi-byte character is removed whole: 2 for
// a no-break space, 3 for an ideographic one.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (IsASCIISpace(s.front())) return 1;
  for (auto w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

size_t TrailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (IsASCIISpace(s.back())) return 1;
  for (auto w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace velquora::base
