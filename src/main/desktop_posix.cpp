#include "main/desktop.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>

namespace velquora::main {

void WatchQuitSignals(std::function<void()> on_signal) {
  // Lives as long as the process: the sources are never removed.
  static auto* handler = new std::function<void()>(std::move(on_signal));
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer) -> gboolean {
          (*handler)();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
}

void FlushDesktopSettings() { g_settings_sync(); }

}  // namespace velquora::main
