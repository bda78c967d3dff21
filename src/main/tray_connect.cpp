/*
 * Runs one connect for the tray, waits for its result and sorts a failure into log only or log
 * plus callback.
 */
#include "main/tray_connect.h"

#include <chrono>

#include "app/app.h"
#include "app/errors.h"
#include "base/context.h"

namespace velquora::main {

void ConnectFromTray(app::App& app, const std::function<void()>& on_unavailable,
                     const logging::Logger& log) {
  using namespace std::chrono_literals;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 50s);
  auto st = app.Connect(*ctx);
  ctx->Cancel();
  if (st) return;
  log.Warn("连接失败", {{"err", st.error()}});
  // The callback may be empty; other errors end with the log record.
  if (on_unavailable && base::Is(st.error(), app::ErrAccountUnavailable())) on_unavailable();
}

}  // namespace velquora::main
