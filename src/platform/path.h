// Native path joining. Paths are UTF-8 strings; the separator is the
// platform's ('\\' on Windows, '/' elsewhere), so a path built here names the
// same file the operating system will open.
#pragma once

#include <string>
#include <string_view>

namespace velquora::platform {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// a + separator + b, without doubling a separator already ending a.
inline std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != kPathSeparator && out.back() != '/') out += kPathSeparator;
  out += b;
  return out;
}

// The last element of a path (after the last separator; '/' counts on Windows too).
inline std::string_view BaseName(std::string_view p) {
  size_t cut = p.find_last_of(kPathSeparator == '/' ? "/" : "\\/");
  return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

}  // namespace velquora::platform
