#include "ui/window.h"

#include <cstdlib>

#include "app/json_writer.h"

namespace velquora::ui {

base::Error WindowCreationError() {
  return base::Error("ui: 无法创建窗口，可能缺少 Microsoft Edge WebView2 运行时");
}

std::string JSStringLiteral(std::string_view text) {
  std::string out;
  app::AppendJSONString(out, text);
  return out;
}

std::string StateScript(std::string_view state_json) {
  return "window.__onState && window.__onState(JSON.parse(" + JSStringLiteral(state_json) + "))";
}

std::string ToastScript(std::string_view text) {
  return "window.__onToast && window.__onToast(" + JSStringLiteral(text) + ")";
}

void Window::PushState(std::string_view state_json) { Eval(StateScript(state_json)); }

void Window::Toast(std::string_view text) { Eval(ToastScript(text)); }

bool DebugFromEnvironment() {
  const char* v = std::getenv("VELQUORA_DEBUG");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace velquora::ui
