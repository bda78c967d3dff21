// A stand-in for the WebView2 loader library, for tests only and never
// shipped: it exports the loader's CreateCoreWebView2EnvironmentWithOptions
// and implements the part of the environment, controller, web view and
// settings interfaces the window host calls, recording each call.
//
// It is a model of the runtime's documented contract, written from the SDK
// reference and not from our host, and it is stricter than the runtime
// wherever the reference leaves room. The rules it enforces:
//   - No environment without a single-threaded COM apartment on the calling
//     thread: none at all answers CO_E_NOTINITIALIZED, a multithreaded one
//     RPC_E_CHANGED_MODE.
//   - Every object belongs to the thread that created the environment; a
//     call from any other thread fails with RPC_E_WRONG_THREAD.
//   - Completion handlers and events reach the host later, from that
//     thread's message queue, never from inside the call that caused them.
//   - A closed controller (Close, or the browser process gone) and its web
//     view answer every call with HRESULT_FROM_WIN32(ERROR_INVALID_STATE).
//   - NavigateToString refuses more than 2 MB of HTML (E_INVALIDARG).
//     NavigationStarting reports the document as a data: URI, while the
//     loaded page's origin, and so the Source of its web messages, is
//     about:blank.
//   - AddScriptToExecuteOnDocumentCreated completes later than the call; a
//     script counts for a document only once its completion handler ran,
//     so a navigation started before that runs without it.
//   - The page exists only between a load and the next load, the renderer's
//     or the browser's end: messages from it reach the host only then, and
//     a script evaluated without a page finds no window.__onState.
//   - ProcessFailed can be raised by the test: the browser process's end
//     closes the web view for good (the host has to make a new one), the
//     renderer's end takes the page away until the host loads it again.
//   - Focus, visibility and the parent's moves are tracked, so a test can
//     see MoveFocus, put_IsVisible and NotifyParentWindowPositionChanged.
//
// There is no browser behind it. A loaded document "runs" the scripts it
// was created with: it reads the token from the host's binding script and
// posts the page's first call, goReady, as a web message. ExecuteScript
// checks that the script is one of the forms the host sends (state, checked
// state, toast) and that the literal inside is a JSON string a script may
// carry as it stands; PostWebMessageAsJson records what the page would
// receive. Tests post page messages, navigations, new-window requests and
// process failures through the control functions (standin_control.h), or
// through a command file when the stand-in runs inside another program
// (VQ_STANDIN_COMMANDS, below), and read the events from a file there
// (VQ_STANDIN_EVENTS).
#include <windows.h>

#include <objbase.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/com_object_win.h"
#include "ui/webview2_com.h"

namespace {

using nlohmann::json;

// What NavigationStarting reports for a string-loaded document, and the
// origin the loaded page then has.
constexpr char kDataURIPrefix[] = "data:text/html;charset=utf-8;base64,";
constexpr char kPageOrigin[] = "about:blank";
constexpr size_t kMaxHTMLBytes = 2 * 1024 * 1024;
constexpr UINT kRunMessage = WM_APP + 7;
constexpr UINT_PTR kCommandTimer = 1;
const HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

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

// Standard Base64 with padding, as the runtime writes the data: URI of a
// NavigateToString document. Our own and not crypto/'s: the stand-in plays
// a runtime apart from the client and links none of its libraries.
std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

// --- shared state -----------------------------------------------------------

std::mutex g_mu;
std::vector<json> g_events;
HRESULT g_fail_env = S_OK;
std::map<std::string, HRESULT> g_fail_calls;  // method name -> planned answer
std::string g_token;
bool g_hold_controllers = false;
bool g_hold_scripts = false;
DWORD g_ui_thread = 0;    // the thread that created the environment
HWND g_runner = nullptr;  // message-only window on that thread

// With VQ_STANDIN_EVENTS naming a file, every event is also appended to it
// as one line of JSON: tests that run a whole program (velquora.exe) watch it
// from their own process this way.
std::wstring EnvPath(const wchar_t* name) {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetEnvironmentVariableW(name, buf, MAX_PATH * 2);
  return n > 0 && n < MAX_PATH * 2 ? std::wstring(buf, n) : std::wstring();
}

void AppendToEventFile(const json& event) {
  static const std::wstring path = EnvPath(L"VQ_STANDIN_EVENTS");
  if (path.empty()) return;
  HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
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

HRESULT Planned(const char* call) {
  std::lock_guard lock(g_mu);
  auto it = g_fail_calls.find(call);
  return it == g_fail_calls.end() ? S_OK : it->second;
}

// The checks every method of every object makes first, in the runtime's
// order: the calling thread, then the object's state, then any failure the
// test planned for this call.
HRESULT Check(const char* call, bool closed) {
  HRESULT hr = S_OK;
  if (GetCurrentThreadId() != g_ui_thread) {
    // Objects may only be used from the thread that created them.
    hr = RPC_E_WRONG_THREAD;
  } else if (closed) {
    // A closed web view fails every call with ERROR_INVALID_STATE.
    hr = kInvalidState;
  } else {
    hr = Planned(call);
  }
  if (FAILED(hr)) Record({{"call", call}, {"refused", Hex(hr)}});
  return hr;
}

void RunCommands();

LRESULT CALLBACK RunnerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRunMessage) {
    auto* fn = reinterpret_cast<std::function<void()>*>(lp);
    (*fn)();
    delete fn;
    return 0;
  }
  if (msg == WM_TIMER && wp == kCommandTimer) {
    RunCommands();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The runner belongs to the thread of the latest environment: a test may
// make its window on a thread of its own.
void EnsureRunner() {
  if (g_runner != nullptr && GetWindowThreadProcessId(g_runner, nullptr) == GetCurrentThreadId()) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = RunnerProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VqWebView2StandinRunner";
  RegisterClassExW(&wc);
  g_runner = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             wc.hInstance, nullptr);
  if (!EnvPath(L"VQ_STANDIN_COMMANDS").empty()) SetTimer(g_runner, kCommandTimer, 50, nullptr);
}

// Runs fn later from the UI thread's message queue.
void Later(std::function<void()> fn) {
  if (g_runner == nullptr) return;
  PostMessageW(g_runner, kRunMessage, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(fn))));
}

// --- COM plumbing -------------------------------------------------------------

// The objects' IUnknown; each says in Answers which interfaces it is. It is
// the one the host's callbacks use too: reference counting is COM's rule,
// nothing the runtime's contract leaves to either side.
template <class I>
using Object = velquora::platform::ComObject<I>;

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
  static HRESULT Put(const char* name, BOOL on) {
    if (HRESULT hr = Check(name, false); FAILED(hr)) return hr;
    Record({{"call", name}, {"v", on ? 1 : 0}});
    return S_OK;
  }
};

class NavigationArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationArgs(std::string uri, bool user) : uri_(std::move(uri)), user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    if (HRESULT hr = Check("NavigationStarting.get_Uri", false); FAILED(hr)) return hr;
    *uri = CoString(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    if (HRESULT hr = Check("NavigationStarting.get_IsUserInitiated", false); FAILED(hr)) return hr;
    *user = user_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    if (HRESULT hr = Check("NavigationStarting.put_Cancel", false); FAILED(hr)) return hr;
    canceled_ = cancel != FALSE;
    return S_OK;
  }
  bool canceled() const { return canceled_; }

 protected:
  bool Answers(REFIID riid) const override {
    return IsEqualIID(riid, IID_ICoreWebView2NavigationStartingEventArgs);
  }

 private:
  std::string uri_;
  bool user_;
  bool canceled_ = false;
};

class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::string source, std::string message)
      : source_(std::move(source)), message_(std::move(message)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    if (HRESULT hr = Check("WebMessage.get_Source", false); FAILED(hr)) return hr;
    *source = CoString(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) override {
    if (HRESULT hr = Check("WebMessage.TryGetWebMessageAsString", false); FAILED(hr)) return hr;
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
    if (HRESULT hr = Check("NewWindow.get_Uri", false); FAILED(hr)) return hr;
    *uri = CoString(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    if (HRESULT hr = Check("NewWindow.put_Handled", false); FAILED(hr)) return hr;
    handled_ = handled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    if (HRESULT hr = Check("NewWindow.get_IsUserInitiated", false); FAILED(hr)) return hr;
    *user = user_;
    return S_OK;
  }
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

class ProcessFailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    if (HRESULT hr = Check("ProcessFailed.get_ProcessFailedKind", false); FAILED(hr)) return hr;
    *kind = kind_;
    return S_OK;
  }

 protected:
  bool Answers(REFIID riid) const override { return IsEqualIID(riid, IID_ICoreWebView2ProcessFailedEventArgs); }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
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

// The forms of script the host evaluates: the state push (plain, or
// wrapped so that it reports whether the page had a handler) and the toast.
json ClassifyScript(const std::string& script) {
  static const std::string kState = "window.__onState && window.__onState(JSON.parse(";
  static const std::string kToast = "window.__onToast && window.__onToast(";
  static const std::string kCheckedTail = ", typeof window.__onState === 'function')";
  std::string body = script;
  bool checked = false;
  if (body.size() > kCheckedTail.size() + 1 && body.front() == '(' && body.ends_with(kCheckedTail)) {
    body = body.substr(1, body.size() - 1 - kCheckedTail.size());
    checked = true;
  }
  std::string value;
  size_t end = 0;
  if (body.rfind(kState, 0) == 0 && ReadLiteral(body, kState.size(), end, value) && body.substr(end) == "))" &&
      json::accept(value)) {
    return {{"call", "ExecuteScript"}, {"form", "state"}, {"state", value}, {"checked", checked}};
  }
  if (!checked && body.rfind(kToast, 0) == 0 && ReadLiteral(body, kToast.size(), end, value) &&
      body.substr(end) == ")") {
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

// ExecuteScript completions the test holds back, to see how many
// evaluations the host keeps in flight.
std::vector<std::function<void()>> g_held_scripts;
int g_scripts_in_flight = 0;

class WebView final : public Object<ICoreWebView2> {
 public:
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    if (HRESULT hr = Check("get_Settings", closed); FAILED(hr)) return hr;
    settings_.p->AddRef();
    *out = settings_.p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    if (HRESULT hr = Check("NavigateToString", closed); FAILED(hr)) return hr;
    std::string text = Narrow(html);
    size_t utf16_bytes = html == nullptr ? 0 : wcslen(html) * sizeof(wchar_t);
    // The HTML may not be larger than 2 MB in total size (counted here in
    // whichever encoding makes it larger).
    if (text.size() > kMaxHTMLBytes || utf16_bytes > kMaxHTMLBytes) {
      Record({{"call", "NavigateToString"}, {"refused", Hex(E_INVALIDARG)}, {"bytes", text.size()}});
      return E_INVALIDARG;
    }
    Record({{"call", "NavigateToString"}, {"html", text}});
    // The document gets the scripts whose addition completed by now.
    std::vector<std::string> scripts = active_scripts_;
    Ref<WebView> self(this);
    Later([self, text, scripts] {
      if (self->closed) return;
      if (!self->Navigation(kDataURIPrefix + Base64(text), false)) self->Load(scripts);
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* token) override {
    return Register("add_NavigationStarting", nav_, h, token);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* token) override {
    return Register("add_ProcessFailed", failed_, h, token);
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    if (HRESULT hr = Check("AddScriptToExecuteOnDocumentCreated", closed); FAILED(hr)) return hr;
    std::string text = Narrow(script);
    Record({{"call", "AddScript"}, {"script", text}});
    Ref<WebView> self(this);
    Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> h(done);
    size_t id = ++script_ids_;
    // The script is in place once the completion handler has been called,
    // which happens later than this call.
    Later([self, h, text, id] {
      if (self->closed) return;
      self->active_scripts_.push_back(text);
      Record({{"call", "AddScriptCompleted"}, {"id", id}});
      if (h.p != nullptr) h->Invoke(S_OK, std::to_wstring(id).c_str());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler* done) override {
    if (HRESULT hr = Check("ExecuteScript", closed); FAILED(hr)) return hr;
    json event = ClassifyScript(Narrow(script));
    ++g_scripts_in_flight;
    event["in_flight"] = g_scripts_in_flight;
    event["document"] = document_;
    Record(event);
    // A script run without a page finds no handler; the checked state form
    // evaluates to whether the page had one.
    bool handled = document_ != 0;
    std::wstring result = event.value("checked", false) ? (handled ? L"true" : L"false") : L"null";
    Ref<ICoreWebView2ExecuteScriptCompletedHandler> h(done);
    auto complete = [h, result] {
      --g_scripts_in_flight;
      if (h.p != nullptr) h->Invoke(S_OK, result.c_str());
    };
    bool hold;
    {
      std::lock_guard lock(g_mu);
      hold = g_hold_scripts;
    }
    if (hold) {
      g_held_scripts.push_back(complete);
    } else {
      Later(complete);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR text) override {
    if (HRESULT hr = Check("PostWebMessageAsJson", closed); FAILED(hr)) return hr;
    json value = json::parse(Narrow(text), nullptr, false);
    if (value.is_discarded()) return E_INVALIDARG;
    Record({{"call", "PostWebMessageAsJson"}, {"json", value}, {"document", document_}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* token) override {
    return Register("add_WebMessageReceived", msg_, h, token);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* token) override {
    return Register("add_NewWindowRequested", popup_, h, token);
  }

  // Raises NavigationStarting; true when a handler canceled it.
  bool Navigation(const std::string& uri, bool user) {
    if (closed) return true;
    auto args = Ref<NavigationArgs>::Adopt(new NavigationArgs(uri, user));
    auto handlers = nav_.list;
    for (auto& [id, h] : handlers) h->Invoke(this, args.p);
    Record({{"call", "Navigation"}, {"uri", uri.substr(0, 64)}, {"canceled", args->canceled()}});
    return args->canceled();
  }
  void NewWindow(const std::string& uri, bool user) {
    if (closed) return;
    auto args = Ref<NewWindowArgs>::Adopt(new NewWindowArgs(uri, user));
    auto handlers = popup_.list;
    for (auto& [id, h] : handlers) h->Invoke(this, args.p);
    Record({{"call", "NewWindow"}, {"uri", uri}, {"handled", args->handled()}});
  }
  // A message from the page; source empty means the page's own origin.
  void Message(const std::string& source, const std::string& message) {
    // Only a page that exists can post.
    if (closed || document_ == 0) {
      Record({{"call", "WebMessage"}, {"delivered", false}});
      return;
    }
    auto args = Ref<MessageArgs>::Adopt(new MessageArgs(source.empty() ? kPageOrigin : source, message));
    auto handlers = msg_.list;
    for (auto& [id, h] : handlers) h->Invoke(this, args.p);
    Record({{"call", "WebMessage"}, {"delivered", true}});
  }
  // A process of the runtime ended. The browser's end closes the web view
  // before the event is raised; the renderer's takes the page with it.
  void Fail(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    if (closed) return;
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) closed = true;
    if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) Unload();
    Record({{"call", "ProcessFailed"}, {"kind", static_cast<int>(kind)}});
    auto args = Ref<ProcessFailedArgs>::Adopt(new ProcessFailedArgs(kind));
    auto handlers = failed_.list;
    for (auto& [id, h] : handlers) h->Invoke(this, args.p);
  }
  void Unload() {
    document_ = 0;
    std::lock_guard lock(g_mu);
    g_token.clear();
  }

  // Set by Controller::Close and never cleared. It silences navigations, new windows and page
  // messages, while calls made by the host are still recorded.
  bool closed = false;

 protected:
  bool Answers(REFIID riid) const override { return IsEqualIID(riid, IID_ICoreWebView2); }

 private:
  template <class H>
  HRESULT Register(const char* call, Handlers<H>& list, H* h, EventRegistrationToken* token) {
    if (HRESULT hr = Check(call, closed); FAILED(hr)) return hr;
    if (h == nullptr || token == nullptr) return E_INVALIDARG;
    token->value = list.Add(h);
    Record({{"call", call}});
    return S_OK;
  }

  // The document runs the scripts it was created with, then the page says
  // it is ready when the binding script gave it the token.
  void Load(const std::vector<std::string>& scripts) {
    static int64_t documents = 0;
    document_ = ++documents;
    std::string token;
    for (const auto& s : scripts) {
      if (std::string t = TokenOf(s); !t.empty()) token = t;
    }
    {
      std::lock_guard lock(g_mu);
      g_token = token;
    }
    Record({{"call", "Document"}, {"document", document_}, {"scripts", scripts.size()}, {"bound", !token.empty()}});
    if (token.empty()) return;
    json ready = {{"t", token}, {"id", 0}, {"n", "goReady"}, {"a", json::array()}};
    Message({}, ready.dump());
  }

  Ref<Settings> settings_ = Ref<Settings>::Adopt(new Settings());
  Handlers<ICoreWebView2NavigationStartingEventHandler> nav_;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> msg_;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> popup_;
  Handlers<ICoreWebView2ProcessFailedEventHandler> failed_;
  std::vector<std::string> active_scripts_;
  size_t script_ids_ = 0;
  int64_t document_ = 0;
};

// Assigned and read only in tasks queued by Later, so it needs no lock. It holds a reference, so
// the view outlives its controller until another one is created.
Ref<WebView> g_current;  // the web view of the latest controller

class Controller final : public Object<ICoreWebView2Controller4> {
 public:
  Controller() : view_(Ref<WebView>::Adopt(new WebView())) {}
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL on) override {
    if (HRESULT hr = Check("put_IsVisible", closed()); FAILED(hr)) return hr;
    Record({{"call", "put_IsVisible"}, {"v", on ? 1 : 0}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    if (HRESULT hr = Check("put_Bounds", closed()); FAILED(hr)) return hr;
    Record({{"call", "put_Bounds"}, {"w", r.right - r.left}, {"h", r.bottom - r.top}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    if (HRESULT hr = Check("MoveFocus", closed()); FAILED(hr)) return hr;
    Record({{"call", "MoveFocus"}, {"reason", static_cast<int>(reason)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    if (HRESULT hr = Check("NotifyParentWindowPositionChanged", closed()); FAILED(hr)) return hr;
    Record({{"call", "NotifyParentWindowPositionChanged"}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    if (HRESULT hr = Check("Close", closed()); FAILED(hr)) return hr;
    Record({{"call", "Close"}});
    view_->closed = true;
    view_->Unload();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    if (HRESULT hr = Check("get_CoreWebView2", closed()); FAILED(hr)) return hr;
    view_.p->AddRef();
    *out = view_.p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL on) override {
    if (HRESULT hr = Check("put_AllowExternalDrop", closed()); FAILED(hr)) return hr;
    Record({{"call", "put_AllowExternalDrop"}, {"v", on ? 1 : 0}});
    return S_OK;
  }
  const Ref<WebView>& view() const { return view_; }

 protected:
  bool Answers(REFIID riid) const override {
    return IsEqualIID(riid, IID_ICoreWebView2Controller) || IsEqualIID(riid, IID_ICoreWebView2Controller4);
  }

 private:
  bool closed() const { return view_->closed; }
  Ref<WebView> view_;
};

// Controller completions the test holds back, to answer after the host
// gave up waiting.
std::vector<Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>> g_held_controllers;

void DeliverController(const Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>& h) {
  auto controller = Ref<Controller>::Adopt(new Controller());
  g_current = controller->view();
  static int64_t made = 0;
  Record({{"call", "ControllerCreated"}, {"controller", ++made}});
  h->Invoke(S_OK, controller.p);
}

class Environment final : public Object<ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    if (HRESULT hr = Check("CreateCoreWebView2Controller", false); FAILED(hr)) return hr;
    if (!IsWindow(parent) || done == nullptr) return E_INVALIDARG;
    Record({{"call", "CreateController"}});
    Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> h(done);
    bool hold;
    {
      std::lock_guard lock(g_mu);
      hold = g_hold_controllers;
    }
    if (hold) {
      g_held_controllers.push_back(h);
    } else {
      Later([h] { DeliverController(h); });
    }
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

void PostFromPage(const std::string& source, const std::string& text) {
  if (g_current.p != nullptr) g_current->Message(source, text);
}

// With VQ_STANDIN_COMMANDS naming a file, the stand-in reads it every 50 ms
// and acts on each new line, a JSON object as a test in another process
// writes it: {"post": <message text>} posts a page message from the page's
// own origin, {"fail": <kind>} raises ProcessFailed.
void RunCommands() {
  static const std::wstring path = EnvPath(L"VQ_STANDIN_COMMANDS");
  static size_t done = 0;
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  std::string all;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(f, buf, sizeof(buf), &n, nullptr) && n > 0) all.append(buf, n);
  CloseHandle(f);
  // Only whole lines count: the writer may be half-way through one.
  size_t end = all.rfind('\n');
  if (end == std::string::npos || end + 1 <= done) return;
  std::string fresh = all.substr(done, end + 1 - done);
  done = end + 1;
  size_t at = 0;
  while (at < fresh.size()) {
    size_t nl = fresh.find('\n', at);
    json cmd = json::parse(fresh.substr(at, nl - at), nullptr, false);
    at = nl + 1;
    if (!cmd.is_object()) continue;
    if (cmd.contains("post") && cmd["post"].is_string()) PostFromPage({}, cmd["post"].get<std::string>());
    if (cmd.contains("fail") && cmd["fail"].is_number_integer() && g_current.p != nullptr) {
      g_current->Fail(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(cmd["fail"].get<int>()));
    }
  }
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data, IUnknown*, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  if (done == nullptr) return E_POINTER;
  // The calling thread must be in a single-threaded apartment.
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  HRESULT apartment = CoGetApartmentType(&type, &qualifier);
  if (FAILED(apartment) || type == APTTYPE_MTA) {
    HRESULT hr = FAILED(apartment) ? CO_E_NOTINITIALIZED : RPC_E_CHANGED_MODE;
    Record({{"call", "CreateEnvironment"}, {"refused", Hex(hr)}});
    return hr;
  }
  g_ui_thread = GetCurrentThreadId();
  EnsureRunner();
  HRESULT fail;
  {
    std::lock_guard lock(g_mu);
    fail = g_fail_env;
  }
  Record({{"call", "CreateEnvironment"}, {"user_data", Narrow(user_data)}});
  Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> h(done);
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

__declspec(dllexport) void VqStandinReset() {
  std::lock_guard lock(g_mu);
  g_events.clear();
  g_fail_env = S_OK;
  g_fail_calls.clear();
  g_token.clear();
  g_hold_controllers = false;
  g_hold_scripts = false;
}

// Passing S_OK, or any other success code, makes creation work again.
__declspec(dllexport) void VqStandinFailEnvironment(HRESULT hr) {
  std::lock_guard lock(g_mu);
  g_fail_env = hr;
}

__declspec(dllexport) void VqStandinFailCall(const char* call, HRESULT hr) {
  std::lock_guard lock(g_mu);
  if (SUCCEEDED(hr)) {
    g_fail_calls.erase(call);
  } else {
    g_fail_calls[call] = hr;
  }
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

__declspec(dllexport) void VqStandinPostFromPage(const char* source, const char* message) {
  std::string src = source != nullptr ? source : "";
  std::string text = message != nullptr ? message : "";
  Later([src, text] { PostFromPage(src, text); });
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

__declspec(dllexport) void VqStandinFailProcess(int kind) {
  Later([kind] {
    if (g_current.p != nullptr) g_current->Fail(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind));
  });
}

__declspec(dllexport) void VqStandinHoldControllers(int on) {
  std::lock_guard lock(g_mu);
  g_hold_controllers = on != 0;
}

__declspec(dllexport) void VqStandinReleaseControllers() {
  Later([] {
    auto held = std::move(g_held_controllers);
    g_held_controllers.clear();
    for (auto& h : held) DeliverController(h);
  });
}

__declspec(dllexport) void VqStandinHoldScripts(int on) {
  std::lock_guard lock(g_mu);
  g_hold_scripts = on != 0;
}

__declspec(dllexport) void VqStandinReleaseScripts() {
  Later([] {
    auto held = std::move(g_held_scripts);
    g_held_scripts.clear();
    for (auto& complete : held) complete();
  });
}

}  // extern "C"
