/*
 * Turns Windows error codes into UTF-8 text: SysErrorText asks FormatMessageW and falls back to
 * the bare number, and LastSysError feeds the thread's last code to SysErrorFromCode.
 */
#include <windows.h>

#include "platform/sys_error.h"

namespace velquora::platform {
namespace {

std::string NarrowUTF8(const wchar_t* s, int len) {
  if (len <= 0) return {};
  // The first call only measures and the second fills the string; with an explicit length no
  // terminating NUL is counted.
  int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::string SysErrorText(int code) {
  wchar_t* buf = nullptr;
  // ALLOCATE_BUFFER stores the address of a system-made buffer in buf, hence the cast and
  // LocalFree; IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf),
                           0, nullptr);
  if (n == 0 || buf == nullptr) {
    if (buf != nullptr) LocalFree(buf);
    return fmt::format("Windows 错误 {}", code);
  }
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
  std::string text = NarrowUTF8(buf, static_cast<int>(n));
  LocalFree(buf);
  return text;
}

base::Error LastSysError(std::string_view op, std::string_view path) {
  return SysErrorFromCode(static_cast<int>(GetLastError()), op, path);
}

bool IsNotExistCode(int code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH;
}

}  // namespace velquora::platform
