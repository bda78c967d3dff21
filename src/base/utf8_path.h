// Conversions between UTF-8 strings and std::filesystem::path.
//
// Every path in this program travels as UTF-8 text. On Windows a
// std::filesystem::path built from a plain std::string is read in the ANSI
// code page, which mangles a user name such as "张三" in the profile
// directory; these helpers go through char8_t so the text is always UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velquora::base {

inline std::filesystem::path UTF8Path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string PathUTF8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace velquora::base
