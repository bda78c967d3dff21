/*
 * Funnels each way out through Restore under one mutex, with done_ limiting the CleanupOnly path
 * to a single pass.
 */
#include "main/shutdown.h"

#include "app/app.h"
#include "main/timing.h"
#include "ui/window.h"

namespace velquora::main {

Shutdown::Shutdown(std::shared_ptr<app::App> app, ui::Window& window, logging::Logger log,
                   std::function<void()> after_restore)
    : app_(std::move(app)),
      window_(window),
      log_(std::move(log)),
      after_restore_(std::move(after_restore)) {}

void Shutdown::Restore() {
  app_->Disconnect();
  Mark("disconnected");
  if (after_restore_) after_restore_();
  Mark("settings-flushed");
}

void Shutdown::CleanupOnly() {
  std::lock_guard lock(mu_);
  if (done_) return;
  done_ = true;
  log_.Info("正在清理");
  app_->BeginClosing();
  Restore();
}

void Shutdown::Quit() {
  Mark("quit");
  CleanupOnly();
  ui::Window* w = &window_;
  window_.Dispatch([w] { w->Quit(); });
}

void Shutdown::SessionEnd() {
  std::lock_guard lock(mu_);
  // done_ stays untouched here, so a later Quit still does its full clean-up.
  log_.Info("正在清理");
  Restore();
}

void Shutdown::Finish() {
  CleanupOnly();
  // CleanupOnly has released mu_ by now; the mutex is not recursive, so locking before that call
  // would deadlock.
  std::lock_guard lock(mu_);
  Restore();
}

}  // namespace velquora::main
