// A stand-in for the WebView2 loader library, for tests only and never
// shipped: it exports the loader's CreateCoreWebView2EnvironmentWithOptions
// and implements the part of the environment, controller, web view and
// settings interfaces the window host calls, recording each call.
//
// There is no browser behind it. A NavigateToString "loads" the document:
// it raises NavigationStarting, and when the host lets it proceed it reads
// the token from the binding script the host added and posts the page's
// first call, goReady, as a web message. ExecuteScript checks that the
// script is one of the two forms the host sends (state or toast) and that
// the literal inside is a JSON string a script may carry as it stands;
// PostWebMessageAsJson records what the page would receive. Tests post page
// messages, navigations and new-window requests through the control
// functions (standin_control.h), or read them from a file when the stand-in
// runs inside another program (VQ_STANDIN_EVENTS, below).
//
// All callbacks reach the host from the message queue of the thread that
// created the environment, as the real runtime's do.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/webview2_com.h"

namespace {

using nlohmann::json;

// The address NavigateToString reports to the navigation handlers. Once they allow it, it also
// becomes the default source of page messages.
constexpr char kPageSource[] = "data:text/html;charset=utf-8,standin";
// Its lParam carries a heap-allocated std::function that RunnerProc runs and deletes, so nothing
// else may post this message to the runner.
constexpr UINT kRunMessage = WM_APP + 7;

// The length is passed explicitly, so the result counts no terminator. Empty input returns early
// because the API treats a zero length as an error.
std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Length -1 makes the API count the terminator too: "ok" gives n = 3, and the resize cuts the
// result back to 2. Null yields an empty string.
std::string Narrow(const wchar_t* s) {
  if (s == nullptr || *s == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n > 0 ? n - 1 : 0));
  return out;
}

// Copies into COM task memory, terminator included, because the receiver of an LPWSTR out value
// frees it with CoTaskMemFree. Null when the allocation fails.
LPWSTR CoString(const std::string& s) {
  std::wstring w = Widen(s);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  if (out != nullptr) std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  return out;
}

// --- shared state -----------------------------------------------------------

std::mutex g_mu;
// Guarded by g_mu, as are g_fail_env and g_token. Events stay in the order recorded until
// VqStandinReset clears them.
std::vector<json> g_events;
// Applies to every environment request made while it is set, not just the next one.
HRESULT g_fail_env = S_OK;
std::string g_token;
HWND g_runner = nullptr;  // message-only window on the UI thread

// With VQ_STANDIN_EVENTS naming a file, every event is also appended to it
// as one line of JSON: tests that run a whole program (velquora.exe) watch it
// from their own process this way.
void AppendToEventFile(const json& event) {
  // Read once, at the first event, so a later change of the variable has no effect. When the
  // buffer is too small the API returns the size it needs, which the upper bound rejects; the path
  // then counts as unset.
  static const std::wstring path = [] {
    wchar_t buf[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableW(L"VQ_STANDIN_EVENTS", buf, MAX_PATH * 2);
    return n > 0 && n < MAX_PATH * 2 ? std::wstring(buf, n) : std::wstring();
  }();
  if (path.empty()) return;
  // Append access puts each write at the end of the file, and the share flags let a watching
  // process keep it open meanwhile. Opening and closing per event means lines written so far
  // remain if the program ends abruptly.
  HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  // Invalid UTF-8 is replaced rather than raising an exception, and the compact form escapes line
  // breaks inside strings, so one event is exactly one line.
  std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  DWORD written = 0;
  WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(f);
}

// Writing the file and the list under one lock keeps both in the same order. The mutex is not
// recursive, so callers must not hold g_mu.
void Record(json event) {
  std::lock_guard lock(g_mu);
  AppendToEventFile(event);
  g_events.push_back(std::move(event));
}

LRESULT CALLBACK RunnerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRunMessage) {
    // Ownership of the function came with the message; it is freed after the call, which may
    // itself queue further work through Later.
    auto* fn = reinterpret_cast<std::function<void()>*>(lp);
    (*fn)();
    delete fn;
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The window belongs to the thread that makes the first call, and its procedure runs there. That
// thread must therefore pump messages, or no callback arrives. Later calls reuse the same window.
void EnsureRunner() {
  if (g_runner != nullptr) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = RunnerProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VqWebView2StandinRunner";
  RegisterClassExW(&wc);
  g_runner = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             wc.hInstance, nullptr);
}

// Runs fn later from the UI thread's message queue.
void Later(std::function<void()> fn) {
  // Returns before fn runs, even when called on the UI thread, so the host is not called back from
  // inside its own call. Posted work runs in the order it was queued.
  PostMessageW(g_runner, kRunMessage, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(fn))));
}

// --- COM plumbing -------------------------------------------------------------

template <class I>
class Object : public I {
 public:
  // Release deletes through this base, so the destructor must be virtual for the derived members
  // to be destroyed.
  virtual ~Object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Derived classes list only their own interface ids in Answers; IUnknown is handled here for
    // all of them. Success hands the caller a reference of its own to release.
    if (IsEqualIID(riid, IID_IUnknown) || Answers(riid)) {
      *out = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because refs_ no longer exists after the delete.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual bool Answers(REFIID riid) const = 0;

 private:
  // A new object already counts its creator as one owner, which is why it goes into Ref::Adopt and
  // not the Ref constructor.
  std::atomic<ULONG> refs_{1};
};

// Owns one COM reference. Building it from a raw pointer adds a reference, for pointers borrowed
// from the host; copies add one each and the destructor drops one.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* raw) : p(raw) {
    if (p) p->AddRef();
  }
  Ref(const Ref& o) : Ref(o.p) {}
  Ref& operator=(const Ref& o) {
    // Adding before releasing keeps the object alive when both sides hold the same pointer.
    if (o.p) o.p->AddRef();
    if (p) p->Release();
    p = o.p;
    return *this;
  }
  ~Ref() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  // Takes over the reference a new object starts with.
  static Ref Adopt(T* raw) {
    // Setting p directly skips AddRef. Going through the constructor would leave a new object at
    // 2, and it would never reach zero.
    Ref r;
    r.p = raw;
    return r;
  }
};

// --- the objects ----------------------------------------------------------------

class Settings final : public Object<ICoreWebView2Settings3> {
 public:
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL on) override { return Put("put_IsWebMessageEnabled", on); }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) override { return Put("put_AreDevToolsEnabled", on); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL on) override {
    return Put("put_AreDefaultContextMenusEnabled", on);
  }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL on) override {
    return Put("put_AreBrowserAcceleratorKeysEnabled", on);
  }

 protected:
  // Both the base and the version 3 interface are answered, so a host can start from get_Settings
  // and query for the newer one.
  bool Answers(REFIID riid) const override {
    return IsEqualIID(riid, IID_ICoreWebView2Settings) || IsEqualIID(riid, IID_ICoreWebView2Settings3);
  }

 private:
  // The setting is only recorded and changes nothing in the web view. Any non-zero BOOL is logged
  // as 1.
  static HRESULT Put(const char* name, BOOL on) {
    Record({{"call", name}, {"v", on ? 1 : 0}});
    return S_OK;
  }
};

// Carries the address to the handlers and their verdict back: WebView::Navigation reads
// cancelled() once all of them have returned, so the last put_Cancel wins.
class NavigationArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationArgs(std::string uri, bool user) : uri_(std::move(uri)), user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = CoString(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    *user = user_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancelled_ = cancel != FALSE;
    return S_OK;
  }
  bool cancelled() const { return cancelled_; }

 protected:
  bool Answers(REFIID riid) const override {
    return IsEqualIID(riid, IID_ICoreWebView2NavigationStartingEventArgs);
  }

 private:
  std::string uri_;
  bool user_;
  bool cancelled_ = false;
};

class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  // Each getter call allocates a fresh copy through CoString, so the host frees every string it
  // fetches.
  MessageArgs(std::string source, std::string message)
      : source_(std::move(source)), message_(std::move(message)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = CoString(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) override {
    *message = CoString(message_);
    return S_OK;
  }

 protected:
  bool Answers(REFIID riid) const override {
    return IsEqualIID(riid, IID_ICoreWebView2WebMessageReceivedEventArgs);
  }

 private:
  std::string source_, message_;
};

class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::string uri, bool user) : uri_(std::move(uri)), user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = CoString(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    *user = user_;
    return S_OK;
  }
  // Read by WebView::NewWindow after the handlers ran; it stays false unless one of them called
  // put_Handled.
  bool handled() const { return handled_; }

 protected:
  bool Answers(REFIID riid) const override {
    return IsEqualIID(riid, IID_ICoreWebView2NewWindowRequestedEventArgs);
  }

 private:
  std::string uri_;
  bool user_;
  bool handled_ = false;
};

// Reads the JSON string literal that starts at text[pos] ('"'); false when
// it is not one, or holds a raw U+2028/U+2029 (a line break to older script
// engines) or "</" (closes an inline script).
bool ReadLiteral(const std::string& text, size_t pos, size_t& end, std::string& value) {
  if (pos >= text.size() || text[pos] != '"') return false;
  size_t i = pos + 1;
  for (; i < text.size(); ++i) {
    // The character after a backslash is skipped, so an escaped quote does not end the literal. In
    // "a\"b") the scan passes the quote at offset 3 from the start and stops at the one at offset
    // 5, leaving end at 6.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      break;
    }
  }
  // No closing quote was found, which includes text ending in a lone backslash.
  if (i >= text.size()) return false;
  std::string literal = text.substr(pos, i - pos + 1);
  if (literal.find("\xE2\x80\xA8") != std::string::npos || literal.find("\xE2\x80\xA9") != std::string::npos ||
      literal.find("</") != std::string::npos) {
    return false;
  }
  // With exceptions turned off, bad escapes or raw control characters give a discarded value
  // instead of a throw.
  json parsed = json::parse(literal, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_string()) return false;
  value = parsed.get<std::string>();
  // One past the closing quote, so the caller can check what follows the literal.
  end = i + 1;
  return true;
}

// The whole script must match: prefix, one literal, exact closing brackets. For a state script
// whose literal is "{\"a\":1}", value becomes {"a":1}, the rest is "))" and the value is itself
// valid JSON, so it is a state. A toast may hold any string. Everything else is recorded as bad,
// with its full text for the test to show.
json ClassifyScript(const std::string& script) {
  static const std::string kState = "window.__onState && window.__onState(JSON.parse(";
  static const std::string kToast = "window.__onToast && window.__onToast(";
  std::string value;
  size_t end = 0;
  if (script.rfind(kState, 0) == 0 && ReadLiteral(script, kState.size(), end, value) &&
      script.substr(end) == "))" && json::accept(value)) {
    return {{"call", "ExecuteScript"}, {"form", "state"}, {"state", value}};
  }
  if (script.rfind(kToast, 0) == 0 && ReadLiteral(script, kToast.size(), end, value) &&
      script.substr(end) == ")") {
    return {{"call", "ExecuteScript"}, {"form", "toast"}, {"toast", value}};
  }
  return {{"call", "ExecuteScript"}, {"form", "bad"}, {"script", script}};
}

// The token of the host's binding script: `var token = "<token>";`.
std::string TokenOf(const std::string& script) {
  static const std::string kMarker = "var token = ";
  // Only the first marker counts. If no valid literal follows it, the result is empty, the same as
  // for a script without a token.
  size_t at = script.find(kMarker);
  std::string value;
  size_t end = 0;
  if (at == std::string::npos || !ReadLiteral(script, at + kMarker.size(), end, value)) return {};
  return value;
}

template <class H>
struct Handlers {
  std::vector<std::pair<int64_t, Ref<H>>> list;
  // Ids start at 1 and are not reused; Add returns the id just stored and then moves on.
  int64_t next = 1;
  int64_t Add(H* h) {
    list.emplace_back(next, Ref<H>(h));
    return next++;
  }
};

class WebView final : public Object<ICoreWebView2> {
 public:
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    // An interface pointer handed out carries a reference for the caller, who releases it.
    settings_.p->AddRef();
    *out = settings_.p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    std::string text = Narrow(html);
    Record({{"call", "NavigateToString"}, {"html", text}});
    // Keeps the view alive until the queued task has run, even if the host releases it in between.
    // The page loads only if no handler cancelled the navigation.
    Ref<WebView> self(this);
    Later([self] {
      if (!self->Navigation(kPageSource, false)) self->Load();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* token) override {
    token->value = nav_.Add(h);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    std::string text = Narrow(script);
    Record({{"call", "AddScript"}, {"script", text}});
    // Kept in the order added and read again on each load, so a script must be added before the
    // queued load runs to count for it.
    scripts_.push_back(text);
    if (done != nullptr) {
      Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> h(done);
      // Captured by value, so the id reported is this script's position (the first gets "1") even
      // if more are added before the callback.
      size_t n = scripts_.size();
      Later([h, n] { h->Invoke(S_OK, std::to_wstring(n).c_str()); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler* done) override {
    // A bad script still returns S_OK to the host; the recorded form is what tells a test about
    // it.
    Record(ClassifyScript(Narrow(script)));
    if (done != nullptr) {
      Ref<ICoreWebView2ExecuteScriptCompletedHandler> h(done);
      Later([h] { h->Invoke(S_OK, L"null"); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR text) override {
    // Invalid JSON is refused and leaves no event. The parsed value is recorded, so spacing in the
    // host's text is lost: { "a": 1 } shows up as {"a":1}.
    json value = json::parse(Narrow(text), nullptr, false);
    if (value.is_discarded()) return E_INVALIDARG;
    Record({{"call", "PostWebMessageAsJson"}, {"json", value}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* token) override {
    token->value = msg_.Add(h);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* token) override {
    token->value = popup_.Add(h);
    return S_OK;
  }

  // Raises NavigationStarting; true when a handler cancelled it.
  bool Navigation(const std::string& uri, bool user) {
    // A closed view counts as cancelled, which also stops a queued NavigateToString from loading.
    if (closed) return true;
    auto args = Ref<NavigationArgs>::Adopt(new NavigationArgs(uri, user));
    // Iterating over a copy lets a handler register another one during the call without
    // invalidating the loop. The newcomer is first called for the next event.
    auto handlers = nav_.list;
    for (auto& [id, h] : handlers) h->Invoke(this, args.p);
    // Recorded after the handlers so the verdict is final. g_mu is not held while they run, so
    // they may call methods that record.
    Record({{"call", "Navigation"}, {"uri", uri}, {"cancelled", args->cancelled()}});
    // A cancelled navigation leaves the previous page's address as the message source.
    if (!args->cancelled()) source_ = uri;
    return args->cancelled();
  }
  void NewWindow(const std::string& uri, bool user) {
    if (closed) return;
    auto args = Ref<NewWindowArgs>::Adopt(new NewWindowArgs(uri, user));
    // Copied for the same reason as in Navigation.
    auto handlers = popup_.list;
    for (auto& [id, h] : handlers) h->Invoke(this, args.p);
    // No window is opened either way; an unhandled request shows only as handled false.
    Record({{"call", "NewWindow"}, {"uri", uri}, {"handled", args->handled()}});
  }
  void Message(const std::string& source, const std::string& message) {
    if (closed) {
      Record({{"call", "WebMessage"}, {"delivered", false}});
      return;
    }
    // An empty source stands for the current page's address; a test passes its own to imitate a
    // message from elsewhere.
    auto args = Ref<MessageArgs>::Adopt(new MessageArgs(source.empty() ? source_ : source, message));
    auto handlers = msg_.list;
    for (auto& [id, h] : handlers) h->Invoke(this, args.p);
    // Delivered means the view was open when the message arrived; it says nothing of how many
    // handlers were registered.
    Record({{"call", "WebMessage"}, {"delivered", true}});
  }

  // Set by Controller::Close and never cleared. It silences navigations, new windows and page
  // messages, while calls made by the host are still recorded.
  bool closed = false;

 protected:
  bool Answers(REFIID riid) const override { return IsEqualIID(riid, IID_ICoreWebView2); }

 private:
  // The document runs the host's scripts, then the page says it is ready.
  void Load() {
    std::string token;
    for (const auto& s : scripts_) {
      // If several scripts carry a token, the last one wins.
      if (std::string t = TokenOf(s); !t.empty()) token = t;
    }
    {
      std::lock_guard lock(g_mu);
      g_token = token;
    }
    // Without a token the page stays silent, and g_token has already been emptied, so
    // VqStandinToken does not report one from an earlier load.
    if (token.empty()) return;
    json ready = {{"t", token}, {"id", 0}, {"n", "goReady"}, {"a", json::array()}};
    Message({}, ready.dump());
  }

  Ref<Settings> settings_ = Ref<Settings>::Adopt(new Settings());
  Handlers<ICoreWebView2NavigationStartingEventHandler> nav_;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> msg_;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> popup_;
  std::vector<std::string> scripts_;
  // Empty until the first navigation that no handler cancels.
  std::string source_;
};

// Assigned and read only in tasks queued by Later, so it needs no lock. It holds a reference, so
// the view outlives its controller until another one is created.
Ref<WebView> g_current;  // the web view of the latest controller

class Controller final : public Object<ICoreWebView2Controller4> {
 public:
  Controller() : view_(Ref<WebView>::Adopt(new WebView())) {}
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL on) override {
    Record({{"call", "put_IsVisible"}, {"v", on ? 1 : 0}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    // Only the size is recorded: left 10, top 20, right 110, bottom 70 gives w 100 and h 50.
    Record({{"call", "put_Bounds"}, {"w", r.right - r.left}, {"h", r.bottom - r.top}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    Record({{"call", "Close"}});
    // The view is flagged rather than released, since queued tasks or the host may still hold it
    // and must find it closed.
    view_->closed = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    view_.p->AddRef();
    *out = view_.p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL on) override {
    Record({{"call", "put_AllowExternalDrop"}, {"v", on ? 1 : 0}});
    return S_OK;
  }
  const Ref<WebView>& view() const { return view_; }

 protected:
  bool Answers(REFIID riid) const override {
    return IsEqualIID(riid, IID_ICoreWebView2Controller) || IsEqualIID(riid, IID_ICoreWebView2Controller4);
  }

 private:
  Ref<WebView> view_;
};

class Environment final : public Object<ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    // Bad arguments fail at once and the completion handler is not called.
    if (!IsWindow(parent) || done == nullptr) return E_INVALIDARG;
    Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> h(done);
    Later([h] {
      // The local reference ends with the task, so the host has to add its own during Invoke to
      // keep the controller.
      auto controller = Ref<Controller>::Adopt(new Controller());
      g_current = controller->view();
      h->Invoke(S_OK, controller.p);
    });
    return S_OK;
  }

 protected:
  bool Answers(REFIID riid) const override { return IsEqualIID(riid, IID_ICoreWebView2Environment); }
};

// Returns the full length whether or not anything was copied, and adds no terminator. A 10-byte
// text with cap 4 leaves buf untouched and returns 10; a second call with cap 10 gets it all.
int CopyOut(const std::string& text, char* buf, int cap) {
  int n = static_cast<int>(text.size());
  if (buf != nullptr && cap >= n) std::memcpy(buf, text.data(), text.size());
  return n;
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data, IUnknown*, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  if (done == nullptr) return E_POINTER;
  // Must come before the first Later, and ties all callbacks to the calling thread.
  EnsureRunner();
  HRESULT fail;
  {
    std::lock_guard lock(g_mu);
    // Copied at call time, so changing the failure code later does not affect a request already
    // queued.
    fail = g_fail_env;
  }
  Record({{"call", "CreateEnvironment"}, {"user_data", Narrow(user_data)}});
  Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> h(done);
  // A configured failure reaches the host through the completion handler with a null environment,
  // while the call itself still returns S_OK.
  Later([h, fail] {
    if (FAILED(fail)) {
      h->Invoke(fail, nullptr);
      return;
    }
    auto env = Ref<Environment>::Adopt(new Environment());
    h->Invoke(S_OK, env.p);
  });
  return S_OK;
}

// Clears the recorded state only: the runner window, the current web view with its handlers, and
// lines already in the event file remain.
__declspec(dllexport) void VqStandinReset() {
  std::lock_guard lock(g_mu);
  g_events.clear();
  g_fail_env = S_OK;
  g_token.clear();
}

// Passing S_OK, or any other success code, makes creation work again.
__declspec(dllexport) void VqStandinFailEnvironment(HRESULT hr) {
  std::lock_guard lock(g_mu);
  g_fail_env = hr;
}

// Returns all events as one JSON array and does not remove them. More may be recorded between a
// sizing call and the copying call, so compare the returned length with cap again.
__declspec(dllexport) int VqStandinEvents(char* buf, int cap) {
  std::lock_guard lock(g_mu);
  return CopyOut(json(g_events).dump(), buf, cap);
}

__declspec(dllexport) int VqStandinToken(char* buf, int cap) {
  std::lock_guard lock(g_mu);
  return CopyOut(g_token, buf, cap);
}

// The strings are copied because the task runs after this returns. The environment must have been
// created first, as that is what makes the runner window.
__declspec(dllexport) void VqStandinPostFromPage(const char* source, const char* message) {
  std::string src = source != nullptr ? source : "";
  std::string text = message != nullptr ? message : "";
  Later([src, text] {
    // Looked up when the task runs, so a controller whose creation was queued earlier is found.
    // With none, the message is dropped without an event.
    if (g_current.p != nullptr) g_current->Message(src, text);
  });
}

// Raises the event for any address, but unlike NavigateToString an allowed navigation only changes
// the source: no scripts are read and no goReady is sent.
__declspec(dllexport) void VqStandinNavigate(const char* uri, int user) {
  std::string u = uri != nullptr ? uri : "";
  Later([u, user] {
    if (g_current.p != nullptr) g_current->Navigation(u, user != 0);
  });
}

// Any non-zero user marks the request as started by the user, which the host reads through
// get_IsUserInitiated.
__declspec(dllexport) void VqStandinNewWindow(const char* uri, int user) {
  std::string u = uri != nullptr ? uri : "";
  Later([u, user] {
    if (g_current.p != nullptr) g_current->NewWindow(u, user != 0);
  });
}

}  // extern "C"
