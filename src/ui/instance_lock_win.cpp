#include <windows.h>

#include "platform/sys_error.h"
#include "platform/utf16_win.h"
#include "ui/instance_lock.h"

namespace velquora::ui {
namespace {

// Brings the running copy's window (class "webview", the title) to the
// front; it is usually hidden in the tray.
void FocusExistingWindow(const std::string& title) {
  HWND hwnd = FindWindowW(L"webview", platform::Widen(title).c_str());
  if (hwnd == nullptr) return;
  AllowSetForegroundWindow(ASFW_ANY);
  // A window that is already visible and not minimised skips this, so it is not restored out of a
  // maximised state.
  if (IsIconic(hwnd) || !IsWindowVisible(hwnd)) {
    ShowWindow(hwnd, SW_RESTORE);
    ShowWindow(hwnd, SW_SHOW);
  }
  SetForegroundWindow(hwnd);
}

}  // namespace

const base::Error& ErrAlreadyRunning() {
  static const base::Error err = base::Error::Sentinel("ui: 应用已在运行");
  return err;
}

InstanceLock::InstanceLock(void* mutex) : mutex_(mutex) {}

InstanceLock::~InstanceLock() { Release(); }

base::Status InstanceLock::Listen(std::function<void(std::string)>) { return base::Ok(); }

// Windows removes the mutex when its last handle closes, which frees the name for the next launch.
void InstanceLock::Release() {
  if (mutex_ == nullptr) return;
  CloseHandle(static_cast<HANDLE>(mutex_));
  mutex_ = nullptr;
}

base::Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(InstanceOptions opts) {
  std::string name = "Local\\" + opts.name;
  if (name.find('\0') != std::string::npos) {
    return base::Fail(base::Errorf("ui: 互斥体名无效: {}", base::Error("名称含有 NUL")));
  }
  HANDLE mutex = CreateMutexW(nullptr, FALSE, platform::Widen(name).c_str());
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    if (mutex != nullptr) CloseHandle(mutex);
    FocusExistingWindow(opts.title);
    return base::Fail(ErrAlreadyRunning());
  }
  if (mutex == nullptr) {
    return base::Fail(base::Errorf("ui: 创建单实例互斥体失败: {}",
                                   platform::SysErrorFromCode(static_cast<int>(code), "CreateMutexW")));
  }
  return std::make_unique<InstanceLock>(mutex);
}

}  // namespace velquora::ui
