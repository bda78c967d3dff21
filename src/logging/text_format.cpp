/*
 * Turns keys, values, levels, times and doubles into the exact text of a log line. AppendToken is
 * the entry for keys and values: NeedsQuoting scans the text and, if it finds anything ambiguous,
 * AppendQuoted rewrites it with escapes. Both rely on DecodeRune to step through UTF-8, so they
 * agree on what counts as invalid. The functions keep no state; most append to a string owned by
 * the caller.
 */
#include "logging/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "logging/unicode_print.h"

namespace velquora::logging {

namespace {

// Lies above 0x10FFFF, the last code point, so it cannot be confused with a decoded character.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length;
// an invalid or truncated sequence, an overlong form or a surrogate gives
// kInvalid with length 1, so the caller escapes that byte alone.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 only values
  // past 0x10FFFF, so they fall through to the invalid branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (i + n > s.size()) return {kInvalid, 1};
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kInvalid, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 gives 0, below the minimum 0x800; ED A0 80
  // gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kInvalid, 1};
  return {r, n};
}

}  // namespace

bool NeedsQuoting(std::string_view s) {
  // A bare empty value would leave nothing after the '='.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash alone stays bare: the value cannot be mistaken for a
      // quoted one without a leading '"'.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    // U+FFFD as written text is indistinguishable from a decoding failure.
    if (r == kInvalid || r == 0xFFFD || !IsPrint(r)) return true;
    i += n;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r == kInvalid) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      // Only the bad byte is consumed and decoding resumes at the next one, so the truncated pair
      // E8 BF becomes \xe8\xbf.
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      // Copies the original bytes. This also covers a printable character that made NeedsQuoting
      // ask for quotes, such as a space.
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out.push_back(kHex[r >> 4]);
            out.push_back(kHex[r & 0xF]);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
          }
      }
    }
    i += n;
  }
  out.push_back('"');
}

void AppendToken(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

std::string LevelName(Level level) {
  int l = static_cast<int>(level);
  // The sign is always written for a nonzero distance: level 2 gives INFO+2 and -6 gives DEBUG-2.
  auto named = [](const char* base, int delta) {
    if (delta == 0) return std::string(base);
    return fmt::format("{}{:+d}", base, delta);
  };
  // Each range starts at its named level, except that everything below 0 counts from DEBUG at -4,
  // so -1 becomes DEBUG+3.
  if (l < 0) return named("DEBUG", l + 4);
  if (l < 4) return named("INFO", l);
  if (l < 8) return named("WARN", l - 4);
  return named("ERROR", l - 8);
}

void AppendTimeMillis(std::string& out, const base::CivilTime& c) {
  out += fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, c.nanos / 1'000'000);
  int off = c.offset_seconds / 60;  // whole minutes, as the zone is written
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first, so that hours and minutes are split from a positive number: -210
  // minutes gives -03:30.
  off = std::abs(off);
  out += fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Zero is handled here, with the sign bit telling -0 apart, since the two compare equal.
  if (v == 0) return std::signbit(v) ? "-0" : "0";

  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+06".
  char buf[64];
  // The shortest form has at most 17 digits, so with sign, point and exponent it fits the buffer
  // easily.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());

  std::string sign;
  if (!mant.empty() && mant[0] == '-') {
    sign = "-";
    mant.remove_prefix(1);
  }
  // With the point removed, the value is digits[0].digits[1...] times ten to the power exp.
  std::string digits;
  for (char ch : mant) {
    if (ch != '.') digits.push_back(ch);
  }

  if (exp < -4 || exp >= 6) {
    std::string out = sign;
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  std::string out = sign;
  if (exp < 0) {
    out += "0.";
    // 0.0001 has exp -4, so three zeros go between the point and the digit.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // No fraction is left, so zeros fill up to the units place: 100 has the digit 1 and exp 2,
    // which adds two zeros.
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // The first exp + 1 digits form the whole part: 2.5 has digits 25 and exp 0, which gives 2.5.
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
  return out;
}

}  // namespace velquora::logging
