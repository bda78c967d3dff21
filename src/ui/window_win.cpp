// The window on Win32 and WebView2.
//
// The web view comes from the WebView2 loader library found beside the
// executable (or at Options::LoaderPath), loaded by its full path and never
// searched for: CreateCoreWebView2EnvironmentWithOptions, then a controller
// for our top-level window of class "webview". The runtime wants a
// single-threaded apartment on the UI thread, so the host makes one (OLE's,
// which drag and drop also needs) before anything else. Both creations
// complete through the message loop, so creation pumps messages until they
// have answered. Only a missing loader or runtime is reported as the
// runtime missing; any other failure names its HRESULT, and HRESULTs are
// logged as 0x%08X, the form the SDK documents them in.
//
// The page is loaded only once every start-up script has been confirmed by
// its completion handler: a document started earlier runs without them, and
// without the binding script the page could never call us.
//
// Calls from the page: a script that runs at the start of every document
// defines each bound global; a call posts {t: token, id, n: name, a: args}
// as a string web message, and the reply comes back as a JSON web message
// {id, ok, v} or {id, ok, e} that settles the page's promise. The token is
// random per window and lives only in that script's closure, and a message
// is taken only while the document we loaded ourselves is the one shown,
// from the origin the runtime gives a string-loaded page (about:blank; its
// NavigationStarting shows a data: URI instead), so another document cannot
// reach the bound functions.
//
// The web view follows the window: showing or activating it moves the
// keyboard focus into the page, hiding or minimising it stops rendering,
// moving it tells the view where its pop-ups go. When a process of the
// runtime dies, the page comes back by itself: the renderer's end reloads
// it, the browser's end (which closes the web view for good) makes a new
// one. Either way the page calls goReady again and is pushed the state.
//
// State pushes go through a StateMailbox with at most one evaluation in
// flight: a burst of pushes while the page is busy costs one evaluation of
// the newest text when the busy one completes.
//
// The window procedure is ours (hostProc); on top of it sits the subclass
// that turns close and minimise into hiding, follows DPI changes and hands
// the end of the Windows session to the shutdown callback.
#include <windows.h>

#include <ole2.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "ui/state_relay.h"
#include "platform/com_object_win.h"
#include "platform/known_folders.h"
#include "platform/utf16_win.h"
#include "ui/services.h"
#include "ui/webview2_com.h"
#include "ui/ui_queue.h"
#include "ui/window.h"

namespace velquora::ui {
namespace {

using platform::Narrow;
using platform::Widen;

constexpr wchar_t kClassName[] = L"webview";
constexpr wchar_t kLoaderName[] = L"WebView2Loader.dll";
// Wakes the loop to drain the UI-thread queue. Posted to the window rather
// than to the thread: modal loops (a menu, a message box, a window drag)
// dispatch window messages but drop thread messages.
constexpr UINT kWakeMessage = WM_APP + 0x51;
// How long creation may take before we give up on the runtime.
constexpr UINT kCreateTimeoutMs = 60'000;
constexpr UINT_PTR kCreateTimer = 1;

// Calls a std::function from a COM callback interface.
template <class I, const GUID* Iid, class... Args>
class Callback final : public platform::ComObject<I> {
 public:
  explicit Callback(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 protected:
  bool Answers(REFIID riid) const override { return IsEqualIID(riid, *Iid); }

 private:
  std::function<HRESULT(Args...)> fn_;
};

// Makes a callback object holding one reference, which the caller releases
// once it has handed the object over.
template <class I, const GUID* Iid, class... Args, class F>
I* MakeCallback(F fn) {
  return new Callback<I, Iid, Args...>(std::function<HRESULT(Args...)>(std::move(fn)));
}

// An HRESULT as the SDK documents it.
std::string Hr(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

// What a loader or runtime that is missing answers; everything else is a
// failure of its own.
bool RuntimeMissing(HRESULT hr) { return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); }

base::Error SetUpError(HRESULT hr) {
  return base::Errorf("ui: 无法创建窗口：WebView2 初始化失败（错误码 {}）", Hr(hr));
}

template <class T>
void SafeRelease(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// Takes a string the web view allocated with CoTaskMemAlloc.
std::string TakeString(LPWSTR s) {
  if (s == nullptr) return {};
  std::string out = Narrow(s);
  CoTaskMemFree(s);
  return out;
}

// The UI-thread queue; the wake is a message to the host's window.
struct Queue : UiQueue {
  HWND hwnd = nullptr;
};
using QueuePtr = std::shared_ptr<Queue>;

void Post(const QueuePtr& q, std::function<void()> fn) {
  std::lock_guard lock(q->mu);
  if (q->closed) return;
  q->items.push_back(std::move(fn));
  if (q->scheduled) return;
  q->scheduled = PostMessageW(q->hwnd, kWakeMessage, 0, 0) != 0;
}

class WinHost;

// The window registry and the previous-procedure table of the subclass.
std::mutex g_registry_mu;
std::map<HWND, WinHost*> g_registry;
std::shared_mutex g_prev_mu;
std::map<HWND, WNDPROC> g_prev;

WinHost* Registered(HWND hwnd) {
  std::lock_guard lock(g_registry_mu);
  auto it = g_registry.find(hwnd);
  return it == g_registry.end() ? nullptr : it->second;
}

LRESULT CallOrig(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  WNDPROC prev = nullptr;
  {
    std::shared_lock lock(g_prev_mu);
    auto it = g_prev.find(hwnd);
    if (it != g_prev.end()) prev = it->second;
  }
  if (prev != nullptr) return CallWindowProcW(prev, hwnd, msg, wp, lp);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK HostProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK SubclassProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// Settles the page's promise on the UI thread with a JSON web message.
class WebReply final : public Reply {
 public:
  WebReply(QueuePtr queue, WinHost* host, int64_t id)
      : queue_(std::move(queue)), host_(host), id_(id) {}
  ~WebReply() override { Settle(R"("ok":false,"e":"调用没有返回结果")"); }

  void Resolve(std::string json) override { Settle(R"("ok":true,"v":)" + json); }
  void Reject(std::string text) override { Settle(R"("ok":false,"e":)" + JSStringLiteral(text)); }

 private:
  void Settle(const std::string& body);

  QueuePtr queue_;
  WinHost* host_;
  int64_t id_;
  std::atomic<bool> done_{false};
};

// Cleared when the host goes: a callback of the runtime that comes later
// finds nobody to call.
struct Life {
  WinHost* host = nullptr;
};
using LifePtr = std::shared_ptr<Life>;

// One creation of an environment and its controller, shared with the
// callbacks: a runtime that answers after we gave up must find the state
// still there.
struct Pending {
  HRESULT result = S_OK;
  bool done = false;
  ICoreWebView2Environment* env = nullptr;
  ICoreWebView2Controller* controller = nullptr;
  std::function<void()> on_done;  // when the answer comes by itself
};

class WinHost final : public WindowCallbacks {
 public:
  WinHost(Options opts, logging::Logger log)
      : opts_(std::move(opts)),
        log_(std::move(log)),
        queue_(std::make_shared<Queue>()),
        token_(NewBindingToken()),
        ui_thread_(GetCurrentThreadId()),
        logical_w_(opts_.Width > 0 ? opts_.Width : 400),
        logical_h_(opts_.Height > 0 ? opts_.Height : 680) {
    life_->host = this;
  }
  ~WinHost() override {
    Destroy();
    life_->host = nullptr;
  }

  base::Status Create();

  void Show(std::string) override {
    Post(queue_, [this] {
      ShowWindow(hwnd_, SW_RESTORE);
      ShowWindow(hwnd_, SW_SHOW);
      SetForegroundWindow(hwnd_);
      // Activation may not come (another program holds the foreground):
      // the page takes typing at once all the same.
      FocusWebView();
    });
  }
  void Hide() override {
    Post(queue_, [this] { ShowWindow(hwnd_, SW_HIDE); });
  }
  void Dispatch(std::function<void()> fn) override { Post(queue_, std::move(fn)); }

  base::Status Bind(std::string name, BoundFunction fn) override {
    if (!ValidBindingName(name)) return base::Fail(base::Errorf("ui: 绑定 {} 失败: {}", name, "名称无效"));
    OnUI([this, name = std::move(name), fn = std::move(fn)]() mutable {
      bool is_new = bound_.emplace(name, nullptr).second;
      bound_[name] = std::move(fn);
      // Bindings made after the page was loaded reach the next document.
      if (is_new && scripts_installed_) AddScript(BindingScript({name}));
    });
    return base::Ok();
  }
  void AddInitScript(std::string script) override {
    OnUI([this, script = std::move(script)] {
      init_scripts_.push_back(script);
      if (scripts_installed_) AddScript(script);
    });
  }
  void Eval(std::string script) override {
    Post(queue_, [this, script = std::move(script)] {
      if (view_ == nullptr) return;
      auto* done = MakeCallback<ICoreWebView2ExecuteScriptCompletedHandler,
                                &IID_ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
          [life = life_](HRESULT hr, LPCWSTR) {
            if (FAILED(hr) && life->host != nullptr) life->host->log_.Warn("页面脚本执行失败", {{"hr", Hr(hr)}});
            return S_OK;
          });
      if (HRESULT hr = view_->ExecuteScript(Widen(script).c_str(), done); FAILED(hr)) {
        log_.Warn("页面脚本执行失败", {{"hr", Hr(hr)}});
      }
      done->Release();
    });
  }
  void PushState(std::string_view state_json) override {
    if (mailbox_->Offer(std::string(state_json))) Post(queue_, [this] { DeliverState(); });
  }
  void SetHTML(std::string html) override {
    OnUI([this, html = std::move(html)] {
      html_ = std::move(html);
      if (view_ == nullptr) return;
      InstallScripts();
      navigate_pending_ = true;
      NavigateWhenReady();
    });
  }
  void Run() override {
    {
      std::lock_guard lock(mu_);
      if (closed_ || hwnd_ == nullptr) return;
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  void Quit() override {
    Post(queue_, [] { PostQuitMessage(0); });
  }
  void Destroy() override;

  // Window procedures.
  LRESULT OnHostMessage(UINT msg, WPARAM wp, LPARAM lp);
  LRESULT OnSubclassMessage(UINT msg, WPARAM wp, LPARAM lp);

  void SendReply(int64_t id, const std::string& body) {
    if (view_ == nullptr) return;
    std::string json = "{\"id\":" + std::to_string(id) + "," + body + "}";
    if (HRESULT hr = view_->PostWebMessageAsJson(Widen(json).c_str()); FAILED(hr)) {
      log_.Warn("回复页面调用失败", {{"hr", Hr(hr)}});
    }
  }

 private:
  void OnUI(std::function<void()> fn) {
    if (GetCurrentThreadId() != ui_thread_) {
      Post(queue_, std::move(fn));
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (closed_ || window_gone_) return;
    }
    fn();
  }

  base::Status CreateWebView();
  HRESULT StartWebView(const std::shared_ptr<Pending>& pending);
  HRESULT AttachWebView(const std::shared_ptr<Pending>& pending);
  HRESULT Configure();
  void Subclass();
  void ApplySize();
  void ApplyIcon();
  void Center();
  void FitWebView();
  void FocusWebView();
  void SetWebViewVisible(bool on);

  std::string BindingScript(const std::vector<std::string>& names) const;
  void InstallScripts();
  void AddScript(const std::string& script);
  void NavigateWhenReady();
  void DeliverState();
  void DeliveryDone(uint64_t generation, const std::string& text, bool taken);

  HRESULT OnNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT OnWebMessage(ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT OnNewWindow(ICoreWebView2NewWindowRequestedEventArgs* args);
  HRESULT OnProcessFailed(ICoreWebView2ProcessFailedEventArgs* args);
  void RecreateWebView();
  bool HandleClose();
  void HandleEndSession(bool ending);
  void ReleaseWebView(bool close = true);

  const Options opts_;
  const logging::Logger log_;
  const QueuePtr queue_;
  const std::string token_;
  const DWORD ui_thread_;
  const int logical_w_;
  const int logical_h_;
  const LifePtr life_ = std::make_shared<Life>();
  const std::shared_ptr<StateMailbox> mailbox_ = std::make_shared<StateMailbox>();

  HWND hwnd_ = nullptr;
  bool ole_ = false;  // OleInitialize succeeded on the UI thread
  CreateCoreWebView2EnvironmentWithOptionsFn create_ = nullptr;
  ICoreWebView2Environment* env_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* view_ = nullptr;

  // UI thread only.
  std::map<std::string, BoundFunction> bound_;
  std::vector<std::string> init_scripts_;
  std::string html_;
  bool scripts_installed_ = false;
  int scripts_pending_ = 0;        // start-up scripts not yet confirmed
  bool navigate_pending_ = false;  // the page waits for them
  bool allow_load_ = false;
  bool page_shown_ = false;  // the document in the view is our own
  int visible_ = -1;         // what the view was last told; -1 nothing yet
  // Bumped with every new web view: answers for an older one are dropped.
  uint64_t generation_ = 0;
  std::optional<std::string> in_flight_;  // the state text being evaluated
  bool recreating_ = false;
  bool shutdown_ran_ = false;

  std::mutex mu_;
  bool closed_ = false;
  bool window_gone_ = false;
};

void WebReply::Settle(const std::string& body) {
  if (done_.exchange(true)) return;
  // Dropped with the window: the page is gone with it.
  Post(queue_, [host = host_, id = id_, body] { host->SendReply(id, body); });
}

LRESULT CALLBACK HostProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* host = reinterpret_cast<WinHost*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (host == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  return host->OnHostMessage(msg, wp, lp);
}

LRESULT CALLBACK SubclassProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  WinHost* host = Registered(hwnd);
  if (host == nullptr) return CallOrig(hwnd, msg, wp, lp);
  return host->OnSubclassMessage(msg, wp, lp);
}

LRESULT WinHost::OnHostMessage(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kWakeMessage:
      queue_->Drain();
      return 0;
    case WM_SIZE:
      FitWebView();
      // A minimised window's page need not be drawn.
      if (wp == SIZE_MINIMIZED) {
        SetWebViewVisible(false);
      } else if (IsWindowVisible(hwnd_)) {
        SetWebViewVisible(true);
      }
      return 0;
    case WM_SHOWWINDOW:
      // Hidden to the tray: the documented way to stop rendering.
      SetWebViewVisible(wp != FALSE && !IsIconic(hwnd_));
      return DefWindowProcW(hwnd_, msg, wp, lp);
    case WM_MOVE:
    case WM_MOVING:
      // Where the view's own pop-ups (a select box's list) open.
      if (controller_ != nullptr) {
        if (HRESULT hr = controller_->NotifyParentWindowPositionChanged(); FAILED(hr)) {
          log_.Warn("通知 WebView2 窗口移动失败", {{"hr", Hr(hr)}});
        }
      }
      return DefWindowProcW(hwnd_, msg, wp, lp);
    case WM_ACTIVATE:
      // After Alt-Tab the page takes typing without a click first.
      if (LOWORD(wp) != WA_INACTIVE && !IsIconic(hwnd_)) FocusWebView();
      return 0;
    case WM_SETFOCUS:
      FocusWebView();
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd_, msg, wp, lp);
  }
}

LRESULT WinHost::OnSubclassMessage(UINT msg, WPARAM wp, LPARAM lp) {
  HWND hwnd = hwnd_;
  switch (msg) {
    case WM_CLOSE:
      if (HandleClose()) return 0;
      break;
    case WM_SYSCOMMAND:
      if ((wp & 0xFFF0) == SC_MINIMIZE && HideToTray()) {
        ShowWindow(hwnd, SW_HIDE);
        return 0;
      }
      break;
    case WM_QUERYENDSESSION:
      // Only a question: another program may still cancel the log-off, and
      // the clean-up runs once per process, so it waits for WM_ENDSESSION.
      return TRUE;
    case WM_ENDSESSION:
      HandleEndSession(wp != 0);
      return 0;
    case WM_DPICHANGED:
      ApplySize();
      return 0;
    case WM_DESTROY: {
      bool requested;
      {
        std::lock_guard lock(mu_);
        window_gone_ = true;
        requested = closed_;
      }
      // Destroyed by anything but Destroy (the host's own close when no
      // close callback is set): nothing could end the loop otherwise.
      if (!requested) PostQuitMessage(0);
      queue_->Close();
      {
        std::lock_guard lock(g_registry_mu);
        g_registry.erase(hwnd);
      }
      {
        std::unique_lock lock(g_prev_mu);
        g_prev.erase(hwnd);
      }
      return CallOrig(hwnd, msg, wp, lp);
    }
    default:
      break;
  }
  return CallOrig(hwnd, msg, wp, lp);
}

bool WinHost::HandleClose() {
  if (!KeepRunningOnClose()) return false;
  // Without a tray icon a hidden window could not be reached again.
  ShowWindow(hwnd_, HideToTray() ? SW_HIDE : SW_MINIMIZE);
  return true;
}

void WinHost::HandleEndSession(bool ending) {
  if (!ending || shutdown_ran_) return;
  shutdown_ran_ = true;
  // The system may end the process as soon as we return.
  RunShutdown();
}

base::Status WinHost::Create() {
  // The runtime's objects live in the UI thread's single-threaded apartment;
  // without one the environment is refused (CO_E_NOTINITIALIZED).
  if (HRESULT hr = OleInitialize(nullptr); FAILED(hr)) {
    log_.Error("初始化 COM 单线程套间失败", {{"hr", Hr(hr)}});
    return base::Fail(SetUpError(hr));
  }
  ole_ = true;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = HostProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kClassName;
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    log_.Error("注册窗口类失败", {{"code", std::to_string(GetLastError())}});
    OleUninitialize();
    ole_ = false;
    return base::Fail(WindowCreationError());
  }
  hwnd_ = CreateWindowExW(0, kClassName, Widen(opts_.Title).c_str(), WS_OVERLAPPEDWINDOW,
                          CW_USEDEFAULT, CW_USEDEFAULT, logical_w_, logical_h_, nullptr, nullptr,
                          instance, nullptr);
  if (hwnd_ == nullptr) {
    log_.Error("创建窗口失败", {{"code", std::to_string(GetLastError())}});
    OleUninitialize();
    ole_ = false;
    return base::Fail(WindowCreationError());
  }
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  {
    std::lock_guard lock(queue_->mu);
    queue_->hwnd = hwnd_;
  }
  if (auto st = CreateWebView(); !st) {
    ReleaseWebView();
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
    hwnd_ = nullptr;
    queue_->Close();
    // Our own WM_DESTROY posted a quit message; it must not end a later loop.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    OleUninitialize();
    ole_ = false;
    return st;
  }
  Subclass();
  ApplySize();
  ApplyIcon();
  Center();
  ShowWindow(hwnd_, SW_SHOW);
  UpdateWindow(hwnd_);
  return base::Ok();
}

base::Status WinHost::CreateWebView() {
  std::wstring loader_path;
  if (!opts_.LoaderPath.empty()) {
    loader_path = Widen(opts_.LoaderPath);
  } else if (auto exe = platform::ExecutablePath()) {
    std::wstring w = Widen(*exe);
    loader_path = w.substr(0, w.find_last_of(L"\\/") + 1) + kLoaderName;
  }
  // The full path only: never a DLL planted somewhere on the search path.
  HMODULE loader = loader_path.empty() ? nullptr
                                       : LoadLibraryExW(loader_path.c_str(), nullptr,
                                                        LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                                                            LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (loader == nullptr) {
    log_.Error("找不到 WebView2 加载库", {{"path", Narrow(loader_path)},
                                          {"code", std::to_string(GetLastError())}});
    return base::Fail(WindowCreationError());
  }
  // The loader stays loaded for the life of the process: the runtime's
  // objects and threads may still call into it after the window is gone.
  create_ = reinterpret_cast<CreateCoreWebView2EnvironmentWithOptionsFn>(
      reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (create_ == nullptr) {
    log_.Error("WebView2 加载库缺少入口", {{"path", Narrow(loader_path)}});
    return base::Fail(WindowCreationError());
  }

  auto pending = std::make_shared<Pending>();
  HRESULT result = StartWebView(pending);
  if (SUCCEEDED(result)) {
    // Both callbacks arrive through the message loop.
    SetTimer(hwnd_, kCreateTimer, kCreateTimeoutMs, nullptr);
    MSG msg;
    while (!pending->done) {
      BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got <= 0) {
        if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
        pending->result = E_ABORT;
        break;
      }
      if (msg.hwnd == hwnd_ && msg.message == WM_TIMER && msg.wParam == kCreateTimer) {
        pending->result = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    KillTimer(hwnd_, kCreateTimer);
    // From here a late answer closes what it brings.
    pending->done = true;
    result = pending->result;
  }
  if (SUCCEEDED(result)) result = AttachWebView(pending);
  if (FAILED(result)) {
    SafeRelease(pending->controller);
    SafeRelease(pending->env);
    log_.Error("创建 WebView2 失败", {{"hr", Hr(result)}});
    return base::Fail(RuntimeMissing(result) ? WindowCreationError() : SetUpError(result));
  }
  return base::Ok();
}

// Asks for an environment and then a controller for our window; the answer
// lands in pending, and pending->on_done runs once it is complete.
HRESULT WinHost::StartWebView(const std::shared_ptr<Pending>& pending) {
  auto finish = [](const std::shared_ptr<Pending>& p, HRESULT hr) {
    p->result = hr;
    p->done = true;
    if (p->on_done) std::exchange(p->on_done, nullptr)();
  };
  auto* on_controller =
      MakeCallback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                   &IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                   ICoreWebView2Controller*>([pending, finish](HRESULT hr, ICoreWebView2Controller* controller) {
        if (pending->done) {
          // We gave up on it: an open controller would keep the runtime's
          // processes going for a window that is not there.
          if (SUCCEEDED(hr) && controller != nullptr) controller->Close();
          return S_OK;
        }
        if (SUCCEEDED(hr) && controller == nullptr) hr = E_POINTER;
        if (SUCCEEDED(hr)) {
          pending->controller = controller;
          controller->AddRef();
        }
        finish(pending, hr);
        return S_OK;
      });
  HWND hwnd = hwnd_;
  // The environment's callback keeps the controller's alive until it ran.
  std::shared_ptr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> controller_cb(
      on_controller, [](ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* p) { p->Release(); });
  auto* on_env =
      MakeCallback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                   &IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                   ICoreWebView2Environment*>(
          [pending, hwnd, controller_cb, finish](HRESULT hr, ICoreWebView2Environment* env) {
            if (pending->done) return S_OK;
            if (FAILED(hr) || env == nullptr) {
              finish(pending, FAILED(hr) ? hr : E_POINTER);
              return S_OK;
            }
            pending->env = env;
            env->AddRef();
            if (HRESULT c = env->CreateCoreWebView2Controller(hwnd, controller_cb.get()); FAILED(c)) {
              finish(pending, c);
            }
            return S_OK;
          });
  std::wstring data_dir = Widen(opts_.DataDir);
  HRESULT hr = create_(nullptr, data_dir.empty() ? nullptr : data_dir.c_str(), nullptr, on_env);
  on_env->Release();
  if (FAILED(hr)) pending->done = true;
  return hr;
}

// Takes the controller pending brought as the window's web view.
HRESULT WinHost::AttachWebView(const std::shared_ptr<Pending>& pending) {
  if (pending->controller == nullptr) return E_POINTER;
  ICoreWebView2* view = nullptr;
  if (HRESULT hr = pending->controller->get_CoreWebView2(&view); FAILED(hr) || view == nullptr) {
    if (view != nullptr) view->Release();
    return FAILED(hr) ? hr : E_POINTER;
  }
  env_ = std::exchange(pending->env, nullptr);
  controller_ = std::exchange(pending->controller, nullptr);
  view_ = view;
  ++generation_;
  if (HRESULT hr = Configure(); FAILED(hr)) {
    ReleaseWebView();
    return hr;
  }
  return S_OK;
}

HRESULT WinHost::Configure() {
  ICoreWebView2Settings* settings = nullptr;
  if (HRESULT hr = view_->get_Settings(&settings); FAILED(hr) || settings == nullptr) {
    return FAILED(hr) ? hr : E_POINTER;
  }
  // Without web messages the page could never call us.
  HRESULT hr = settings->put_IsWebMessageEnabled(TRUE);
  if (SUCCEEDED(hr)) {
    for (auto [name, result] : {std::pair{"开发者工具", settings->put_AreDevToolsEnabled(opts_.Debug)},
                                std::pair{"右键菜单", settings->put_AreDefaultContextMenusEnabled(opts_.Debug)}}) {
      if (FAILED(result)) log_.Warn("WebView2 设置失败", {{"setting", name}, {"hr", Hr(result)}});
    }
    // F5, Ctrl+R, Ctrl+P and the like would reload or leave the page.
    ICoreWebView2Settings3* settings3 = nullptr;
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(&settings3))) &&
        settings3 != nullptr) {
      if (HRESULT k = settings3->put_AreBrowserAcceleratorKeysEnabled(opts_.Debug); FAILED(k)) {
        log_.Warn("WebView2 设置失败", {{"setting", "浏览器快捷键"}, {"hr", Hr(k)}});
      }
      settings3->Release();
    } else {
      log_.Warn("WebView2 运行时过旧，无法关闭浏览器快捷键");
    }
  }
  settings->Release();
  if (FAILED(hr)) return hr;
  // A file or link dropped on the view would replace the page.
  ICoreWebView2Controller4* controller4 = nullptr;
  if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller4, reinterpret_cast<void**>(&controller4))) &&
      controller4 != nullptr) {
    HRESULT d = controller4->put_AllowExternalDrop(FALSE);
    controller4->Release();
    if (FAILED(d)) return d;
  } else {
    log_.Warn("WebView2 运行时过旧，无法禁止拖放");
  }

  // Each handler is what keeps the page in place, reachable or alive: a
  // web view without one is not one we can use.
  EventRegistrationToken token{};
  LifePtr life = life_;
  auto* nav = MakeCallback<ICoreWebView2NavigationStartingEventHandler,
                           &IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                           ICoreWebView2NavigationStartingEventArgs*>(
      [life](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        if (life->host == nullptr) {
          args->put_Cancel(TRUE);
          return S_OK;
        }
        return life->host->OnNavigationStarting(args);
      });
  hr = view_->add_NavigationStarting(nav, &token);
  nav->Release();
  if (FAILED(hr)) return hr;
  auto* message = MakeCallback<ICoreWebView2WebMessageReceivedEventHandler,
                               &IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                               ICoreWebView2WebMessageReceivedEventArgs*>(
      [life](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        return life->host != nullptr ? life->host->OnWebMessage(args) : S_OK;
      });
  hr = view_->add_WebMessageReceived(message, &token);
  message->Release();
  if (FAILED(hr)) return hr;
  auto* popup = MakeCallback<ICoreWebView2NewWindowRequestedEventHandler,
                             &IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                             ICoreWebView2NewWindowRequestedEventArgs*>(
      [life](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        if (life->host == nullptr) {
          args->put_Handled(TRUE);
          return S_OK;
        }
        return life->host->OnNewWindow(args);
      });
  hr = view_->add_NewWindowRequested(popup, &token);
  popup->Release();
  if (FAILED(hr)) return hr;
  auto* failed = MakeCallback<ICoreWebView2ProcessFailedEventHandler, &IID_ICoreWebView2ProcessFailedEventHandler,
                              ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
      [life](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        return life->host != nullptr ? life->host->OnProcessFailed(args) : S_OK;
      });
  hr = view_->add_ProcessFailed(failed, &token);
  failed->Release();
  if (FAILED(hr)) return hr;
  visible_ = -1;
  // A new view for a window hidden in the tray stays undrawn.
  SetWebViewVisible(!recreating_ || (IsWindowVisible(hwnd_) && !IsIconic(hwnd_)));
  return S_OK;
}

void WinHost::Subclass() {
  {
    std::lock_guard lock(g_registry_mu);
    g_registry[hwnd_] = this;
  }
  SetLastError(0);
  auto prev = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SubclassProc)));
  if (prev == nullptr && GetLastError() != 0) {
    log_.Warn("窗口过程子类化失败，关闭按钮将直接退出");
    std::lock_guard lock(g_registry_mu);
    g_registry.erase(hwnd_);
    return;
  }
  std::unique_lock lock(g_prev_mu);
  g_prev[hwnd_] = prev;
}

// The client area is the logical size times the window's DPI scale,
// truncated. The outer size comes from the style the window really has, at
// that DPI: a frame computed for the resizable style would make the client
// area larger than asked.
void WinHost::ApplySize() {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  auto get_dpi = user32 ? reinterpret_cast<GetDpiForWindowFn>(reinterpret_cast<void*>(
                              GetProcAddress(user32, "GetDpiForWindow")))
                        : nullptr;
  auto adjust_for_dpi = user32 ? reinterpret_cast<AdjustForDpiFn>(reinterpret_cast<void*>(
                                     GetProcAddress(user32, "AdjustWindowRectExForDpi")))
                               : nullptr;
  UINT dpi = get_dpi ? get_dpi(hwnd_) : 0;
  double scale = dpi != 0 ? dpi / 96.0 : 1.0;
  int w = static_cast<int>(logical_w_ * scale);
  int h = static_cast<int>(logical_h_ * scale);

  LONG_PTR style = GetWindowLongPtrW(hwnd_, GWL_STYLE) & ~static_cast<LONG_PTR>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  SetWindowLongPtrW(hwnd_, GWL_STYLE, style);
  DWORD ex_style = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE));
  RECT r{0, 0, w, h};
  if (adjust_for_dpi && dpi != 0) {
    adjust_for_dpi(&r, static_cast<DWORD>(style), FALSE, ex_style, dpi);
  } else {
    AdjustWindowRectEx(&r, static_cast<DWORD>(style), FALSE, ex_style);
  }
  SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  FitWebView();
}

void WinHost::FitWebView() {
  if (controller_ == nullptr) return;
  RECT client{};
  GetClientRect(hwnd_, &client);
  if (HRESULT hr = controller_->put_Bounds(client); FAILED(hr)) log_.Warn("调整 WebView2 大小失败", {{"hr", Hr(hr)}});
}

void WinHost::FocusWebView() {
  if (controller_ == nullptr) return;
  if (HRESULT hr = controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC); FAILED(hr)) {
    log_.Warn("WebView2 取得焦点失败", {{"hr", Hr(hr)}});
  }
}

void WinHost::SetWebViewVisible(bool on) {
  if (controller_ == nullptr || visible_ == (on ? 1 : 0)) return;
  if (HRESULT hr = controller_->put_IsVisible(on ? TRUE : FALSE); FAILED(hr)) {
    log_.Warn("设置 WebView2 可见性失败", {{"hr", Hr(hr)}});
    return;
  }
  visible_ = on ? 1 : 0;
}

void WinHost::ApplyIcon() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(0, nullptr, &module)) {
    log_.Warn("取模块句柄失败，窗口图标不可用", {{"err", std::to_string(GetLastError())}});
    return;
  }
  auto metric = [](int index) {
    int v = GetSystemMetrics(index);
    return v != 0 ? v : 16;
  };
  auto* small_icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                   metric(SM_CXSMICON), metric(SM_CYSMICON), 0));
  auto* big_icon = static_cast<HICON>(
      LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, metric(SM_CXICON), metric(SM_CYICON), 0));
  FreeLibrary(module);
  if (small_icon == nullptr && big_icon == nullptr) {
    log_.Warn("窗口图标资源不可用，标题栏会是空白（是否漏跑了构建脚本？）");
    return;
  }
  if (small_icon) SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon));
  if (big_icon) SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon));
  if (big_icon) SetClassLongPtrW(hwnd_, GCLP_HICON, reinterpret_cast<LONG_PTR>(big_icon));
  if (small_icon) SetClassLongPtrW(hwnd_, GCLP_HICONSM, reinterpret_cast<LONG_PTR>(small_icon));
}

// Centred on the primary screen's work area.
void WinHost::Center() {
  RECT work{};
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) return;
  RECT r{};
  GetWindowRect(hwnd_, &r);
  int w = r.right - r.left, h = r.bottom - r.top;
  int x = work.left + (work.right - work.left - w) / 2;
  int y = work.top + (work.bottom - work.top - h) / 2;
  SetWindowPos(hwnd_, nullptr, x < work.left ? work.left : x, y < work.top ? work.top : y, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

std::string WinHost::BindingScript(const std::vector<std::string>& names) const {
  std::string list = "[";
  for (const auto& name : names) {
    if (list.size() > 1) list += ",";
    list += JSStringLiteral(name);
  }
  list += "]";
  return R"((function(){
var w = window.chrome && window.chrome.webview;
if (!w) return;
var token = )" + JSStringLiteral(token_) + R"(;
var b = window.__vqBridge;
if (!b) {
  b = {seq: 0, waiting: {}};
  Object.defineProperty(window, "__vqBridge", {value: b});
  w.addEventListener("message", function (ev) {
    var m = ev.data;
    if (!m || typeof m !== "object" || !(m.id in b.waiting)) return;
    var p = b.waiting[m.id];
    delete b.waiting[m.id];
    if (m.ok) p.resolve(m.v); else p.reject(m.e);
  });
}
function call(name, args) {
  return new Promise(function (resolve, reject) {
    var id = ++b.seq;
    b.waiting[id] = {resolve: resolve, reject: reject};
    w.postMessage(JSON.stringify({t: token, id: id, n: name, a: args}));
  });
}
)" + list + R"(.forEach(function (n) {
  window[n] = function () { return call(n, Array.prototype.slice.call(arguments)); };
});
})();)";
}

void WinHost::InstallScripts() {
  if (scripts_installed_) return;
  scripts_installed_ = true;
  std::vector<std::string> names;
  for (const auto& [name, fn] : bound_) names.push_back(name);
  AddScript(BindingScript(names));
  for (const auto& s : init_scripts_) AddScript(s);
}

// A script is in place for documents created after its completion handler
// ran; the page waits for every one of them.
void WinHost::AddScript(const std::string& script) {
  uint64_t generation = generation_;
  auto* done = MakeCallback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                            &IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                            HRESULT, LPCWSTR>([life = life_, generation](HRESULT hr, LPCWSTR) {
    WinHost* host = life->host;
    if (host == nullptr || host->generation_ != generation) return S_OK;
    if (FAILED(hr)) host->log_.Error("注入页面脚本失败", {{"hr", Hr(hr)}});
    --host->scripts_pending_;
    host->NavigateWhenReady();
    return S_OK;
  });
  HRESULT hr = view_->AddScriptToExecuteOnDocumentCreated(Widen(script).c_str(), done);
  done->Release();
  if (FAILED(hr)) {
    log_.Error("注入页面脚本失败", {{"hr", Hr(hr)}});
    return;
  }
  ++scripts_pending_;
}

void WinHost::NavigateWhenReady() {
  if (!navigate_pending_ || scripts_pending_ > 0 || view_ == nullptr) return;
  navigate_pending_ = false;
  allow_load_ = true;
  if (HRESULT hr = view_->NavigateToString(Widen(html_).c_str()); FAILED(hr)) {
    allow_load_ = false;
    log_.Error("加载页面失败", {{"hr", Hr(hr)}, {"bytes", std::to_string(html_.size())}});
  }
}

// The state script reports whether the page had its handler: a document
// that is still starting has none, and must get the text again.
void WinHost::DeliverState() {
  // Nothing while a delivery is in flight: its end asks for the next one.
  std::optional<std::string> text = mailbox_->Take();
  if (!text) return;
  if (view_ == nullptr) {
    // No page to take it; the next document is pushed the state anyway.
    DeliveryDone(generation_, *text, false);
    return;
  }
  std::string script = "(" + StateScript(*text) + ", typeof window.__onState === 'function')";
  uint64_t generation = generation_;
  auto* done = MakeCallback<ICoreWebView2ExecuteScriptCompletedHandler,
                            &IID_ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
      [life = life_, generation, text = *text](HRESULT hr, LPCWSTR result) {
        WinHost* host = life->host;
        if (host == nullptr) return S_OK;
        bool taken = SUCCEEDED(hr) && result != nullptr && std::wstring_view(result) == L"true";
        if (FAILED(hr)) host->log_.Warn("推送界面状态失败", {{"hr", Hr(hr)}});
        host->DeliveryDone(generation, text, taken);
        return S_OK;
      });
  in_flight_ = *text;
  HRESULT hr = view_->ExecuteScript(Widen(script).c_str(), done);
  done->Release();
  if (FAILED(hr)) {
    log_.Warn("推送界面状态失败", {{"hr", Hr(hr)}});
    DeliveryDone(generation, *text, false);
  }
}

void WinHost::DeliveryDone(uint64_t generation, const std::string& text, bool taken) {
  // A web view that was replaced has had its delivery ended for it.
  if (generation != generation_) return;
  in_flight_.reset();
  if (mailbox_->Done(text, taken)) Post(queue_, [this] { DeliverState(); });
}

HRESULT WinHost::OnNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR raw = nullptr;
  args->get_Uri(&raw);
  std::string uri = TakeString(raw);
  if (allow_load_) {
    allow_load_ = false;
    page_shown_ = true;
    // The new document holds no state yet.
    mailbox_->Forget();
    return S_OK;
  }
  args->put_Cancel(TRUE);
  BOOL user = FALSE;
  args->get_IsUserInitiated(&user);
  if (user && IsWebAddress(uri)) OpenLink(uri, log_);
  return S_OK;
}

HRESULT WinHost::OnNewWindow(ICoreWebView2NewWindowRequestedEventArgs* args) {
  // Handled without a new window: nothing opens inside the program.
  args->put_Handled(TRUE);
  LPWSTR raw = nullptr;
  args->get_Uri(&raw);
  std::string uri = TakeString(raw);
  BOOL user = FALSE;
  args->get_IsUserInitiated(&user);
  if (user && IsWebAddress(uri)) OpenLink(uri, log_);
  return S_OK;
}

HRESULT WinHost::OnWebMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw = nullptr;
  args->get_Source(&raw);
  std::string source = TakeString(raw);
  raw = nullptr;
  std::string text;
  if (SUCCEEDED(args->TryGetWebMessageAsString(&raw))) text = TakeString(raw);

  nlohmann::json msg;
  if (auto parsed = base::json::Parse(text)) msg = std::move(*parsed);
  auto field = [&msg](const char* key) -> const nlohmann::json* {
    if (!msg.is_object()) return nullptr;
    auto it = msg.find(key);
    return it == msg.end() ? nullptr : &*it;
  };
  const nlohmann::json* token = field("t");
  const nlohmann::json* id = field("id");
  // A page loaded with NavigateToString has the origin about:blank.
  if (!page_shown_ || source != "about:blank" || token == nullptr || !token->is_string() ||
      token->get<std::string>() != token_ || id == nullptr || !id->is_number_integer()) {
    log_.Warn("拒绝来自页面以外的调用", {{"source", source}});
    return S_OK;
  }
  int64_t call_id = id->get<int64_t>();
  const nlohmann::json* name = field("n");
  const nlohmann::json* call_args = field("a");
  auto it = name != nullptr && name->is_string() ? bound_.find(name->get<std::string>()) : bound_.end();
  if (it == bound_.end() || !it->second || call_args == nullptr || !call_args->is_array()) {
    SendReply(call_id, R"("ok":false,"e":)" + JSStringLiteral("ui: 未知的调用"));
    return S_OK;
  }
  auto reply = std::make_shared<WebReply>(queue_, this, call_id);
  try {
    it->second(*call_args, reply);
  } catch (const std::exception& e) {
    log_.Error("绑定函数异常", {{"name", it->first}, {"err", e.what()}});
    reply->Reject("内部错误");
  }
  return S_OK;
}

HRESULT WinHost::OnProcessFailed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  if (HRESULT hr = args->get_ProcessFailedKind(&kind); FAILED(hr)) {
    log_.Warn("读取 WebView2 进程故障类型失败", {{"hr", Hr(hr)}});
    return S_OK;
  }
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      // The web view is closed for good: only a new one shows the page.
      log_.Error("WebView2 浏览器进程意外退出，正在重建界面");
      // Not from inside the closed view's own event.
      Post(queue_, [this] { RecreateWebView(); });
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      // The runtime shows an error page in its place; ours comes back.
      log_.Warn("页面进程意外退出，正在重新加载界面");
      page_shown_ = false;
      navigate_pending_ = true;
      NavigateWhenReady();
      break;
    default:
      log_.Warn("WebView2 进程故障", {{"kind", std::to_string(static_cast<int>(kind))}});
      break;
  }
  return S_OK;
}

void WinHost::RecreateWebView() {
  if (recreating_ || create_ == nullptr) return;
  // The old view was closed by the runtime, so it is only let go.
  ReleaseWebView(false);
  // The closed view will not finish its evaluation: it ends here, untaken.
  if (in_flight_) DeliveryDone(generation_, std::exchange(in_flight_, std::nullopt).value(), false);
  ++generation_;
  page_shown_ = false;
  scripts_installed_ = false;
  scripts_pending_ = 0;
  recreating_ = true;
  auto pending = std::make_shared<Pending>();
  pending->on_done = [life = life_, pending] {
    WinHost* host = life->host;
    if (host == nullptr) {
      SafeRelease(pending->controller);
      SafeRelease(pending->env);
      return;
    }
    HRESULT hr = FAILED(pending->result) ? pending->result : host->AttachWebView(pending);
    host->recreating_ = false;
    if (FAILED(hr)) {
      SafeRelease(pending->controller);
      SafeRelease(pending->env);
      host->log_.Error("重建 WebView2 失败", {{"hr", Hr(hr)}});
      return;
    }
    host->FitWebView();
    if (!host->html_.empty()) {
      host->InstallScripts();
      host->navigate_pending_ = true;
      host->NavigateWhenReady();
    }
  };
  if (HRESULT hr = StartWebView(pending); FAILED(hr)) {
    recreating_ = false;
    log_.Error("重建 WebView2 失败", {{"hr", Hr(hr)}});
  }
}

void WinHost::ReleaseWebView(bool close) {
  if (close && controller_ != nullptr) {
    if (HRESULT hr = controller_->Close(); FAILED(hr)) log_.Warn("关闭 WebView2 失败", {{"hr", Hr(hr)}});
  }
  SafeRelease(view_);
  SafeRelease(controller_);
  SafeRelease(env_);
}

void WinHost::Destroy() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  auto destroy = [this] {
    queue_->Close();
    ReleaseWebView();
    bool gone;
    {
      std::lock_guard lock(mu_);
      gone = window_gone_;
    }
    if (hwnd_ != nullptr && !gone) {
      // Straight to destruction: a WM_CLOSE would only hide the window.
      DestroyWindow(hwnd_);
      // The host's WM_DESTROY posts a quit message when the subclass could
      // not be installed; nothing must end a later loop with it.
      MSG msg;
      PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    }
    hwnd_ = nullptr;
    // Whatever the runtime still answers finds nobody.
    life_->host = nullptr;
    if (ole_) {
      ole_ = false;
      OleUninitialize();
    }
  };
  if (GetCurrentThreadId() == ui_thread_) {
    destroy();
  } else {
    // Runs ahead of the queue closing, as its last item.
    std::lock_guard lock(queue_->mu);
    if (!queue_->closed) {
      queue_->items.push_back(destroy);
      PostMessageW(queue_->hwnd, kWakeMessage, 0, 0);
    }
  }
}

}  // namespace

// The runtime's defaults serve the page as they stand.
void PrepareEngine() {}

base::Error WindowCreationError() {
  return base::Error("ui: 无法创建窗口，可能缺少 Microsoft Edge WebView2 运行时");
}

base::Result<std::unique_ptr<Window>> NewWindow(Options opts) {
  logging::Logger log = (opts.Logger ? *opts.Logger : logging::Default()).With("component", "ui");
  auto host = std::make_unique<WinHost>(std::move(opts), log);
  if (auto st = host->Create(); !st) return base::Fail(st.error());
  return std::unique_ptr<Window>(std::move(host));
}

}  // namespace velquora::ui
