// Our header first: <windows.h> maps MessageBox to MessageBoxW, which would
// rename the portable declaration.
#include "ui/services.h"

#include <windows.h>

#include <shellapi.h>

#include "platform/utf16_win.h"

#undef MessageBox

namespace velquora::ui {

void MessageBox(std::string_view title, std::string_view text) {
  // MessageBoxW reads up to the first NUL, so text with one inside would be cut short; it is
  // dropped whole.
  if (title.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return;
  }
  ::MessageBoxW(nullptr, platform::Widen(text).c_str(), platform::Widen(title).c_str(),
              MB_ICONERROR | MB_SETFOREGROUND);
}

base::Status OpenURL(const std::string& address) {
  // Must come before ShellExecuteW, whose "open" verb also starts local files and programs.
  if (!IsWebAddress(address)) return base::Fail(base::Error("ui: 拒绝打开非 http(s) 链接"));
  auto code = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", platform::Widen(address).c_str(),
                                                      nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success as a value above 32 and an error code otherwise: 2, file not
  // found, becomes a failure carrying 2.
  if (code > 32) return base::Ok();
  return base::Fail(base::Errorf("ui: 打开浏览器失败（代码 {}）", static_cast<long long>(code)));
}

}  // namespace velquora::ui
