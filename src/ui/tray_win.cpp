// The tray on the Windows notification area.
//
// The icon lives on a thread of its own with a hidden window that receives
// the icon's mouse messages and menu commands. The window is a top-level
// one that is never shown rather than a message-only window: Explorer
// announces a restart by broadcasting "TaskbarCreated", and broadcasts do
// not reach message-only windows; without it the icon would be gone for
// good after an Explorer crash.
//
// Left click shows the main window; right click (or the context-menu key)
// opens the menu built from the last painted TrayMenu. The icon speaks
// NOTIFYICON_VERSION_4, where one click arrives as the mouse button's own
// messages followed by NIN_SELECT or WM_CONTEXTMENU: only the latter act, or
// one click would show the window twice and open the menu twice (it appears
// and vanishes). Win32 menus have no
// item tooltips, so the items carry their titles only.
#include <windows.h>

#include <shellapi.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "base/notification.h"
#include "platform/utf16_win.h"
#include "ui/tray.h"

namespace velquora::ui {
namespace {

constexpr wchar_t kClassName[] = L"VelquoraTrayWindow";
constexpr UINT kIconMessage = WM_APP + 0x61;  // the icon's mouse messages
constexpr UINT kRunMessage = WM_APP + 0x62;   // drains the job queue
constexpr UINT kIconId = 1;

enum Command : UINT { CmdStatus = 100, CmdConnect, CmdShow, CmdQuit };

// Fills a fixed-size wide-character field, cut to fit.
template <size_t N>
void CopyText(wchar_t (&field)[N], const std::string& text) {
  std::wstring w = platform::Widen(text);
  size_t n = w.size() < N - 1 ? w.size() : N - 1;
  w.copy(field, n);
  field[n] = L'\0';
}

class ShellBackend final : public TrayBackend {
 public:
  ShellBackend(std::string title, logging::Logger log)
      : title_(std::move(title)), log_(std::move(log)) {}
  ~ShellBackend() override {
    Stop();
    if (thread_.joinable()) thread_.join();
  }

  base::Status Start(std::function<void(TrayItem)> on_click,
                     std::function<void(bool)> on_available) override;
  void Post(std::function<void()> fn) override;
  void Paint(const TrayMenu& menu, const std::string& tooltip, app::ConnState conn) override;
  void Stop() override;

 private:
  // How the loop thread tells Start that the icon is up, or why not.
  struct Started {
    base::Status status;
    base::Notification done;
    void Set(base::Status st) {
      status = std::move(st);
      done.Notify();
    }
  };
  void Loop(Started& ready);
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT OnMessage(UINT msg, WPARAM wp, LPARAM lp);
  bool AddIcon();
  void ModifyTip();
  void ShowMenu(POINT at);
  void Drain();

  const std::string title_;
  const logging::Logger log_;
  std::function<void(TrayItem)> on_click_;
  std::function<void(bool)> on_available_;
  std::thread thread_;
  DWORD thread_id_ = 0;
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;

  std::mutex mu_;
  bool stopped_ = false;
  std::deque<std::function<void()>> jobs_;
  TrayMenu menu_{"未连接", "连接", false};
  std::string tooltip_;
};

base::Status ShellBackend::Start(std::function<void(TrayItem)> on_click,
                                 std::function<void(bool)> on_available) {
  on_click_ = std::move(on_click);
  on_available_ = std::move(on_available);
  tooltip_ = title_;
  Started ready;
  thread_ = std::thread([this, &ready] { Loop(ready); });
  ready.done.Wait();
  return ready.status;
}

void ShellBackend::Loop(Started& ready) {
  thread_id_ = GetCurrentThreadId();
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = Proc;
  wc.hInstance = instance;
  wc.lpszClassName = kClassName;
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    ready.Set(base::Fail(base::Errorf("ui: 创建托盘窗口失败（代码 {}）", GetLastError())));
    return;
  }
  hwnd_ = CreateWindowExW(0, kClassName, platform::Widen(title_).c_str(), WS_OVERLAPPED, 0, 0, 0,
                          0, nullptr, nullptr, instance, this);
  if (hwnd_ == nullptr) {
    ready.Set(base::Fail(base::Errorf("ui: 创建托盘窗口失败（代码 {}）", GetLastError())));
    return;
  }
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // Explorer runs at a higher integrity level than some callers; let its
  // broadcast through.
  ChangeWindowMessageFilterEx(hwnd_, taskbar_created_, MSGFLT_ALLOW, nullptr);
  icon_ = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                        GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  if (icon_ == nullptr) {
    log_.Warn("托盘图标资源不可用，使用系统默认图标");
    icon_ = LoadIconW(nullptr, IDI_APPLICATION);
  }
  bool shown = AddIcon();
  ready.Set(base::Ok());
  if (on_available_) on_available_(shown);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

bool ShellBackend::AddIcon() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hwnd_;
  nid.uID = kIconId;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  nid.uCallbackMessage = kIconMessage;
  nid.hIcon = icon_;
  {
    std::lock_guard lock(mu_);
    CopyText(nid.szTip, tooltip_);
  }
  if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
    log_.Warn("添加托盘图标失败", {{"code", std::to_string(GetLastError())}});
    return false;
  }
  nid.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &nid);
  return true;
}

void ShellBackend::ModifyTip() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hwnd_;
  nid.uID = kIconId;
  nid.uFlags = NIF_TIP | NIF_SHOWTIP;
  {
    std::lock_guard lock(mu_);
    CopyText(nid.szTip, tooltip_);
  }
  Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void ShellBackend::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopped_ || hwnd_ == nullptr) return;
  jobs_.push_back(std::move(fn));
  PostMessageW(hwnd_, kRunMessage, 0, 0);
}

void ShellBackend::Drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(jobs_);
  }
  for (auto& fn : batch) fn();
}

void ShellBackend::Paint(const TrayMenu& menu, const std::string& tooltip, app::ConnState) {
  {
    std::lock_guard lock(mu_);
    menu_ = menu;
    tooltip_ = tooltip;
  }
  if (GetCurrentThreadId() == thread_id_) {
    ModifyTip();
  } else {
    Post([this] { ModifyTip(); });
  }
}

void ShellBackend::Stop() {
  HWND hwnd;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    hwnd = hwnd_;
    jobs_.clear();
  }
  if (hwnd == nullptr) return;
  // The window removes the icon and ends the loop on its own thread.
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  if (GetCurrentThreadId() != thread_id_ && thread_.joinable()) thread_.join();
}

void ShellBackend::ShowMenu(POINT at) {
  TrayMenu menu;
  {
    std::lock_guard lock(mu_);
    menu = menu_;
  }
  HMENU popup = CreatePopupMenu();
  if (popup == nullptr) return;
  AppendMenuW(popup, MF_STRING | MF_GRAYED, CmdStatus, platform::Widen(menu.Status).c_str());
  AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(popup, MF_STRING | (menu.Busy ? MF_GRAYED : 0), CmdConnect,
              platform::Widen(menu.ConnectLabel).c_str());
  AppendMenuW(popup, MF_STRING, CmdShow, L"显示主窗口");
  AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(popup, MF_STRING, CmdQuit, L"退出");
  // Without the foreground the menu would not close on a click elsewhere.
  SetForegroundWindow(hwnd_);
  UINT cmd = TrackPopupMenu(popup, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0,
                            hwnd_, nullptr);
  PostMessageW(hwnd_, WM_NULL, 0, 0);
  DestroyMenu(popup);
  if (cmd != 0) OnMessage(WM_COMMAND, cmd, 0);
}

LRESULT CALLBACK ShellBackend::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<ShellBackend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr || self->hwnd_ != hwnd) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->OnMessage(msg, wp, lp);
}

LRESULT ShellBackend::OnMessage(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == taskbar_created_ && taskbar_created_ != 0) {
    // Explorer restarted and forgot our icon.
    bool shown = AddIcon();
    if (on_available_) on_available_(shown);
    return 0;
  }
  switch (msg) {
    case kRunMessage:
      Drain();
      return 0;
    case kIconMessage:
      // NOTIFYICON_VERSION_4: the event is in the low word of lParam, the
      // point the menu belongs at (the cursor's, or the icon's for the
      // keyboard) in wParam.
      switch (LOWORD(lp)) {
        case NIN_SELECT:
        case NIN_KEYSELECT:
          if (on_click_) on_click_(TrayItem::Show);
          break;
        case WM_CONTEXTMENU:
          ShowMenu(POINT{static_cast<short>(LOWORD(wp)), static_cast<short>(HIWORD(wp))});
          break;
        default:
          break;
      }
      return 0;
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case CmdConnect:
          if (on_click_) on_click_(TrayItem::Connect);
          break;
        case CmdShow:
          if (on_click_) on_click_(TrayItem::Show);
          break;
        case CmdQuit:
          if (on_click_) on_click_(TrayItem::Quit);
          break;
        default:
          break;
      }
      return 0;
    case WM_CLOSE: {
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof(nid);
      nid.hWnd = hwnd_;
      nid.uID = kIconId;
      Shell_NotifyIconW(NIM_DELETE, &nid);
      DestroyWindow(hwnd_);
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd_, msg, wp, lp);
  }
}

}  // namespace

std::unique_ptr<TrayBackend> NewShellBackend(std::string title, logging::Logger log) {
  return std::make_unique<ShellBackend>(std::move(title), log.With("component", "tray"));
}

}  // namespace velquora::ui
