// White-space trimming as the panel and the distribution file need it: the
// ASCII spaces plus the Unicode White_Space characters encoded in UTF-8, so a
// value pasted with a no-break or ideographic space still compares clean.
// The ASCII-only helpers (case folding, hex digits) live in base/ascii.h.
#pragma once

#include <string>
#include <string_view>

#include "base/ascii.h"

namespace velquora::base {

std::string_view TrimSpace(std::string_view s);
inline std::string TrimSpaceCopy(std::string_view s) { return std::string(TrimSpace(s)); }

// True when s is empty after TrimSpace.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace velquora::base
