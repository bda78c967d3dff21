#include "main/desktop.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include "platform/utf16_win.h"

namespace velquora::main {

void WatchQuitSignals(std::function<void()>) {}

void FlushDesktopSettings() {}

base::Status OpenFolder(const std::string& dir) {
  // Only an existing folder is handed to the shell: the same call on a file
  // would open or run it.
  const std::wstring wide = platform::Widen(dir);
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (dir.empty() || attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return base::Fail(base::Errorf("打开文件夹失败：{} 不是文件夹", dir));
  }
  // ShellExecute may hand the verb to shell extensions that are COM objects,
  // so the calling thread (a bridge task) needs an apartment of its own.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  auto code = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"explore", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) CoUninitialize();
  if (code > 32) return base::Ok();
  return base::Fail(base::Errorf("打开文件夹失败（代码 {}）", static_cast<long long>(code)));
}

}  // namespace velquora::main
