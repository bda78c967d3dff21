// The two things the entry needs from the desktop session besides the window:
// hearing that the process should end, and making sure a restored system
// proxy has really been written before the process goes.
//
// Linux: SIGTERM, SIGINT and SIGHUP (the session's end) are caught with
// g_unix_signal_add, so the quit runs on the main loop and never inside a
// signal handler; GSettings writes are flushed with g_settings_sync, without
// which a dconf write still queued when the process exits is lost.
// Windows: the session's end reaches the window as a message (the window's
// OnShutdown), and registry writes need no flush, so both do nothing.
// A folder is shown by the session's file manager: GIO's default handler on
// Linux, Explorer on Windows.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace velquora::main {

// Calls on_signal on the main loop's thread each time one of the signals
// arrives. Call once, on the UI thread, before the loop runs.
void WatchQuitSignals(std::function<void()> on_signal);

// Waits until pending desktop settings writes have reached their store.
void FlushDesktopSettings();

// Shows a local folder in the session's file manager. On Windows anything
// but an existing folder is refused (the shell would open a file).
base::Status OpenFolder(const std::string& dir);

}  // namespace velquora::main
