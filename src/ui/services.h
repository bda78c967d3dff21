// Small desktop services the process entry needs before or beside the
// window: an error message box and opening a web address in the user's
// browser. Linux: GTK and GIO's default handlers (services_linux.cpp);
// Windows: MessageBoxW and ShellExecuteW.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velquora::ui {

// A modal error box with no owner; blocks until dismissed. Works before the
// window's loop runs (and without any window). Shows nothing when either
// text holds a NUL or no display can be opened.
void MessageBox(std::string_view title, std::string_view text);

// Only "http://" and "https://" addresses, exactly these lower-case
// prefixes, are opened.
bool IsWebAddress(std::string_view address);

// Opens the address in the default browser. Errors: "ui: 拒绝打开非 http(s)
// 链接" for any other address, "ui: 打开浏览器失败（代码 %d）" when the
// desktop refuses. The launcher's activation token, when the process got
// one, is passed on so the browser may come to the front.
base::Status OpenURL(const std::string& address);

}  // namespace velquora::ui
