// Window: the program's one native window, a fixed-size web view showing the
// embedded page, and the only way other code reaches that web view.
//
// Created on the main thread by the process entry, which then runs the
// message loop on it (Run): that thread is the UI thread. The backend is GTK 3
// with WebKitGTK on Linux (window_linux.cpp) and WebView2 on Windows; both
// give the same guarantees:
//   - Show, Hide, Dispatch, Eval, PushState, Toast and Quit may be called from
//     any thread; they queue work for the UI thread and never wait for it.
//     Queued work runs in the order it was queued.
//   - Bound functions are called on the UI thread. They get their arguments
//     as one JSON array and a Reply, which they may settle later from any
//     thread: the page's promise is settled on the UI thread, with the value
//     as JSON or the error text as a plain string, never by splicing text into
//     a script. A function that has to wait for the network therefore never
//     holds up the window.
//   - The page is never replaced: only the load started by SetHTML is
//     allowed. Link clicks to http(s) addresses go to the open-URL handler,
//     every other navigation, new windows and dropped files or links are
//     refused, and only the embedded document reaches bound functions.
//   - After Destroy (once; further calls do nothing) queued work, replies and
//     calls are dropped. Destroy the object itself on the UI thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "logging/logging.h"

namespace velquora::ui {

struct Options {
  std::string Title;
  int Width = 0;   // logical pixels; 0 means 400
  int Height = 0;  // logical pixels; 0 means 680
  bool Debug = false;  // inspector, context menu and reload keys
  std::optional<logging::Logger> Logger;
  std::string DataDir;  // where the web view keeps its data; empty = nothing kept
  // Windows: the WebView2 loader library; empty means WebView2Loader.dll
  // beside the executable. Never searched for along the DLL search path.
  std::string LoaderPath;
  // Linux: the directory of the web process extension the page talks
  // through; empty means the one beside the executable (a build tree), else
  // the package's. Never searched for anywhere else.
  std::string WebExtensionDir;
};

// Settles one call of a bound function. Only the first Resolve or Reject
// counts; a Reply dropped unsettled rejects with a generic text so the page
// never waits for ever.
class Reply {
 public:
  virtual ~Reply() = default;
  // json is the JSON text of the value ("null" for no value).
  virtual void Resolve(std::string json) = 0;
  virtual void Reject(std::string text) = 0;
};
using ReplyPtr = std::shared_ptr<Reply>;

// args is always an array (empty when the page passed nothing).
using BoundFunction = std::function<void(const nlohmann::json& args, ReplyPtr reply)>;

class Window {
 public:
  virtual ~Window() = default;

  // Shows, restores and raises the window. The token is the launcher's
  // activation token (XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID) when a
  // second launch asked for the window; it lets the window come to the front.
  virtual void Show(std::string activation_token = {}) = 0;
  virtual void Hide() = 0;
  virtual void Dispatch(std::function<void()> fn) = 0;

  // Exposes fn to the page as the global function `name` (letters, digits
  // and underscores) returning a promise. Call before SetHTML.
  virtual base::Status Bind(std::string name, BoundFunction fn) = 0;
  // A script that runs before the page's own scripts on every load.
  virtual void AddInitScript(std::string script) = 0;
  // Queues the evaluation of a script in the page.
  virtual void Eval(std::string script) = 0;

  // Hands the page the state, given as its JSON text, through
  // window.__onState; the text is never spliced into a script as it stands
  // (it travels as an encoded string literal, or, on Linux, as text that the
  // page's process parses as JSON). A
  // backend may coalesce pushes (the newest text wins, and it is never
  // overtaken by an older one) and skip a text identical to the one the
  // current document last took.
  virtual void PushState(std::string_view state_json);
  // Shows a one-line notice through window.__onToast.
  void Toast(std::string_view text);

  virtual void SetHTML(std::string html) = 0;
  virtual void Run() = 0;
  virtual void Quit() = 0;
  virtual void Destroy() = 0;

  // Asked when the user closes the window: true lets it close (and ends the
  // loop), false keeps the program running with the window hidden.
  virtual void SetOnClose(std::function<bool()> fn) = 0;
  // Run when the desktop session ends.
  virtual void OnShutdown(std::function<void()> fn) = 0;
  // Where to send http(s) links the page's user clicks.
  virtual void SetOpenURL(std::function<base::Status(const std::string&)> fn) = 0;
  // Whether closing and minimising may hide the window (on by default). Off
  // when no tray icon can be shown: a hidden window could not be reached
  // again, so minimising then only minimises, and on Linux closing ends the
  // loop as Quit does (the entry cleans up after it).
  virtual void SetHideToTray(bool on) = 0;
};

// What both backends keep of the entry's settings - the close, session-end
// and open-URL callbacks and the hide-to-tray switch - and how their window
// procedures use them. The setters may be called from any thread.
class WindowCallbacks : public Window {
 public:
  void SetOnClose(std::function<bool()> fn) override;
  void OnShutdown(std::function<void()> fn) override;
  void SetOpenURL(std::function<base::Status(const std::string&)> fn) override;
  void SetHideToTray(bool on) override;

 protected:
  // The user closes the window: true when the close callback keeps the
  // program running, so the backend hides (or minimises) the window instead.
  bool KeepRunningOnClose();
  // The desktop session ends: runs the session-end callback, if any.
  void RunShutdown();
  // A link the user clicked goes to the open-URL handler; a failure is logged.
  void OpenLink(const std::string& uri, const logging::Logger& log);
  bool HideToTray() const { return hide_to_tray_; }

 private:
  std::mutex mu_;
  std::function<bool()> on_close_;
  std::function<void()> on_shutdown_;
  std::function<base::Status(const std::string&)> open_url_;
  std::atomic<bool> hide_to_tray_{true};
};

// The engine settings every window of the process shares, set once before
// the process starts any thread and before its first window (they travel
// to the web processes in the environment). A value the environment already
// holds is kept, so a developer can still choose otherwise.
void PrepareEngine();

// Creates the window and shows it at once, centred. Fails with
// WindowCreationError() when no window or web view can be made.
base::Result<std::unique_ptr<Window>> NewWindow(Options opts);

// The host's text for a web view it cannot make, naming what the user would
// install: on Windows "ui: 无法创建窗口，可能缺少 Microsoft Edge WebView2
// 运行时", on Linux "ui: 无法创建窗口，网页组件 WebKitGTK 无法启动".
base::Error WindowCreationError();

// The scripts PushState and Toast evaluate.
std::string StateScript(std::string_view state_json);
std::string ToastScript(std::string_view text);

// A JSON string literal for the text that may be placed into a script as it
// stands: "</script>", U+2028 and U+2029 are escaped, invalid UTF-8 becomes
// U+FFFD.
std::string JSStringLiteral(std::string_view text);

// For the backends' binding script: a fresh random token (32 hex digits) the
// page must send with each call, and whether a name may become a page global
// (letters, digits and "_", not starting with a digit).
std::string NewBindingToken();
bool ValidBindingName(std::string_view name);

// Debug mode: VELQUORA_DEBUG is exactly "1".
bool DebugFromEnvironment();

}  // namespace velquora::ui
