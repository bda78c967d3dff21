// UTF-8 <-> UTF-16 for calls into the wide-character Windows API.
//
// Every string inside the program is UTF-8; Win32 "W" functions take and
// return UTF-16. Convert at the call, never store wide strings. Invalid input
// (bad UTF-8, lone surrogates) becomes U+FFFD rather than an error: these
// strings are paths and texts we pass through, not data we validate.
// Windows only.
#pragma once

#include <string>
#include <string_view>

namespace velquora::platform {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace velquora::platform
