/*
 * Builds the scripts that carry state and notices into the page, and keeps the callbacks a backend
 * consults on close, session end and link clicks. PushState and Toast wrap their text in a guarded
 * call and hand it to the backend's Eval. Setters replace a callback under mu_; its users copy it
 * under the same lock.
 */
#include "ui/window.h"

#include <cstdlib>
#include <random>

#include "app/json_writer.h"

namespace velquora::ui {

std::string JSStringLiteral(std::string_view text) {
  std::string out;
  app::AppendJSONString(out, text);
  return out;
}

std::string StateScript(std::string_view state_json) {
  // The && guard makes this a no-op until the page defines its handler. The state {"a":1} travels
  // as JSON.parse("{\"a\":1}").
  return "window.__onState && window.__onState(JSON.parse(" + JSStringLiteral(state_json) + "))";
}

std::string ToastScript(std::string_view text) {
  return "window.__onToast && window.__onToast(" + JSStringLiteral(text) + ")";
}

std::string NewBindingToken() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each draw keeps its low four bits, one hex digit: a draw of 29 gives 13, "d".
  for (int i = 0; i < 32; ++i) out += kHex[rd() & 15];
  return out;
}

bool ValidBindingName(std::string_view name) {
  // The empty test must come first, as name[0] needs a character.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

void Window::PushState(std::string_view state_json) { Eval(StateScript(state_json)); }

void Window::Toast(std::string_view text) { Eval(ToastScript(text)); }

void WindowCallbacks::SetOnClose(std::function<bool()> fn) {
  std::lock_guard lock(mu_);
  on_close_ = std::move(fn);
}

void WindowCallbacks::OnShutdown(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_shutdown_ = std::move(fn);
}

void WindowCallbacks::SetOpenURL(std::function<base::Status(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  open_url_ = std::move(fn);
}

void WindowCallbacks::SetHideToTray(bool on) { hide_to_tray_ = on; }

// The callbacks run outside the lock: they may take their time (the session
// end stops the core) or set a callback themselves.
bool WindowCallbacks::KeepRunningOnClose() {
  std::function<bool()> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_close_;
  }
  // The answer is inverted: on_close_ returning true means close, so this yields false, as it does
  // with no callback set.
  return fn && !fn();
}

void WindowCallbacks::RunShutdown() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_shutdown_;
  }
  if (fn) fn();
}

void WindowCallbacks::OpenLink(const std::string& uri, const logging::Logger& log) {
  std::function<base::Status(const std::string&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = open_url_;
  }
  if (!fn) return;
  if (auto st = fn(uri); !st) log.Warn("打开链接失败", {{"err", st.error()}});
}

bool DebugFromEnvironment() {
  const char* v = std::getenv("VELQUORA_DEBUG");
  // The null test guards the string_view, which cannot be built from a null pointer.
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace velquora::ui
