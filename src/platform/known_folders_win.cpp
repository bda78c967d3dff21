#include "platform/known_folders.h"

#include <windows.h>

#include <string_view>

#include "platform/utf16_win.h"

namespace velquora::platform {

namespace {

base::Error LastError(const std::string& what, DWORD code) {
  return base::Errorf("{}: Win32 error {}", what, static_cast<unsigned long>(code))
      .WithPayload(base::SysError{static_cast<int>(code), true});
}

// The variable's value, empty when unset.
std::wstring Env(const wchar_t* name) {
  // With no buffer, the call returns the size needed including the terminator, so even a variable
  // set to empty gives 1.
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::wstring();
  std::wstring buf(n, L'\0');
  DWORD got = GetEnvironmentVariableW(name, buf.data(), n);
  // On success the count leaves out the terminator, so it is below n. A larger count means the
  // variable grew between the two calls, and it is then treated as unset.
  if (got == 0 || got >= n) return std::wstring();
  buf.resize(got);
  return buf;
}

// "\\?\C:\x" -> "C:\x", "\\?\UNC\server\share" -> "\\server\share".
std::wstring StripExtendedPrefix(std::wstring p) {
  constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
  constexpr std::wstring_view kLocal = L"\\\\?\\";
  // The UNC form must be tested first because it also begins with the shorter prefix; otherwise
  // "\\?\UNC\server\share" would become "UNC\server\share".
  if (p.starts_with(kUnc)) return L"\\\\" + p.substr(kUnc.size());
  if (p.starts_with(kLocal)) return p.substr(kLocal.size());
  return p;
}

}  // namespace

base::Result<std::string> ExecutablePath() {
  // Paths may exceed MAX_PATH; grow until the whole name fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(LastError("读取程序路径 GetModuleFileNameW", GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(StripExtendedPrefix(buf));
    }
    if (buf.size() >= 32768 * 2) {
      return base::Fail(LastError("读取程序路径 GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER));
    }
    buf.resize(buf.size() * 2);
  }
}

base::Result<std::string> ResolveSymlinks(const std::string& path) {
  std::wstring wide = Widen(path);
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(LastError("打开 CreateFileW " + path, GetLastError()));
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = 0;
  for (;;) {
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return base::Fail(LastError("解析路径 GetFinalPathNameByHandleW " + path, err));
    }
    if (n < buf.size()) break;
    buf.resize(n + 1);  // n is the size needed, terminator included
  }
  CloseHandle(h);
  buf.resize(n);
  return Narrow(StripExtendedPrefix(buf));
}

base::Result<std::string> LocalAppDataDir() {
  std::wstring dir = Env(L"LocalAppData");
  if (dir.empty()) return base::Fail(base::Error("%LocalAppData% is not defined"));
  return Narrow(dir);
}

base::Result<std::string> HomeDir() {
  std::wstring dir = Env(L"USERPROFILE");
  if (dir.empty()) return base::Fail(base::Error("%userprofile% is not defined"));
  return Narrow(dir);
}

std::string CoreExeName() { return "mihomo.exe"; }

}  // namespace velquora::platform
