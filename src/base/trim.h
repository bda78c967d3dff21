// Small text helpers. White-space trimming as the panel and the distribution
// file need it: the ASCII spaces plus the Unicode White_Space characters
// encoded in UTF-8, so a value pasted with a no-break or ideographic space
// still compares clean. ASCII case folding and hex digits for the wire formats.
#pragma once

#include <string>
#include <string_view>

namespace velquora::base {

std::string_view TrimSpace(std::string_view s);
inline std::string TrimSpaceCopy(std::string_view s) { return std::string(TrimSpace(s)); }

// Trims the ASCII white space only (space, tab, CR, LF, VT, FF), as the
// wire formats define it: a UTF-8 space inside a header value is data.
std::string_view TrimASCIISpace(std::string_view s);

// True when s is empty after TrimSpace.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// ASCII case-insensitive equality.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// ASCII case mapping; bytes outside A-Z / a-z are kept as they are.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int HexDigitValue(char c);

}  // namespace velquora::base
