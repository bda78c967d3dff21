// ASCII text helpers for wire formats, header names, rule keywords and file
// stamps: trimming, case mapping and case-insensitive comparison that never
// depend on the C locale and never touch bytes above 0x7F, so UTF-8 text
// passes through unchanged. (Trimming of Unicode white space for values a
// user may paste is TrimSpace in base/trim.h.)
#pragma once

#include <string>
#include <string_view>

namespace velquora::base {

// The ASCII white-space bytes: space, \t, \n, \v, \f, \r.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

bool IsASCIISpace(char c);

// `s` without leading and trailing bytes from `set` (ASCII white space by
// default; HTTP's optional white space is " \t").
std::string_view TrimASCII(std::string_view s, std::string_view set = kASCIISpace);
// The ASCII white space only, as the wire formats define it: a UTF-8 space
// inside a header value is data.
inline std::string_view TrimASCIISpace(std::string_view s) { return TrimASCII(s); }

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// ASCII case-insensitive equality.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Byte classes of the ASCII range only: a byte above 0x7F is none of them,
// whatever the C locale says (std::isdigit and friends follow LC_CTYPE and
// take an int that a negative char turns into undefined behaviour).
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAlnum(char c) { return IsDigit(c) || IsAlpha(c); }
constexpr bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int HexDigitValue(char c);

}  // namespace velquora::base
