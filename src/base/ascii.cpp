/*
 * Trims, case-maps, compares and decodes text one byte at a time, so case mapping keeps a string's
 * length.
 */
#include "base/ascii.h"

namespace velquora::base {

namespace {

char LowerByte(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperByte(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool IsASCIISpace(char c) { return kASCIISpace.find(c) != std::string_view::npos; }

// Returns a view into s, so the caller's storage must outlive it; an input made up solely of bytes
// from set gives an empty view.
std::string_view TrimASCII(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerByte(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperByte(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // The loop indexes b by a's length, so unequal sizes must leave first.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  }
  return true;
}

// Both cases are accepted, so 'b' and 'B' give 11; -1 marks a non-hex byte.
int HexDigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace velquora::base
