/*
 * Ties the quit signals, the settings flush and the folder opener to GLib and GIO; the signal
 * callbacks share one process-wide handler.
 */
#include "main/desktop.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>

#include <fmt/format.h>

namespace velquora::main {

void WatchQuitSignals(std::function<void()> on_signal) {
  // Lives as long as the process: the sources are never removed.
  static auto* handler = new std::function<void()>(std::move(on_signal));
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer) -> gboolean {
          (*handler)();
          // Keeps the source installed, so a later signal calls the handler again.
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
}

void FlushDesktopSettings() { g_settings_sync(); }

base::Status OpenFolder(const std::string& dir) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(dir.c_str(), nullptr, &err);
  // The launch is skipped when no URI was made, so err is never set twice.
  gboolean ok = uri != nullptr && g_app_info_launch_default_for_uri(uri, nullptr, &err);
  g_free(uri);
  if (ok) return base::Ok();
  std::string why = err != nullptr ? err->message : "";
  if (err != nullptr) g_error_free(err);
  return base::Fail(base::Errorf("打开文件夹失败：{}", why));
}

}  // namespace velquora::main
