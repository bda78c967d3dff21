// Shutdown: how a normal run ends - the clean-up that stops the core and
// gives the user back their own system proxy, and the end of the window's
// loop. One per run, built by the entry once the window exists.
//
// Reached from several tasks at once: the tray's and the page's quit (Quit),
// the end of the desktop session (SessionEnd), a termination signal, and the
// entry itself after the loop (Finish). The clean-up runs exactly once for
// Quit and Finish; a caller arriving while it runs waits until it is done.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "logging/logging.h"

namespace velquora::app {
class App;
}
namespace velquora::ui {
class Window;
}

namespace velquora::main {

class Shutdown {
 public:
  // after_restore runs once the proxy is back (flushes the desktop settings).
  Shutdown(std::shared_ptr<app::App> app, ui::Window& window, logging::Logger log,
           std::function<void()> after_restore = {});

  // At most once per process: no more connects from now on, then disconnect
  // (usage record, proxy restore, core stop).
  void CleanupOnly();
  // CleanupOnly, then end the window's loop on its own thread.
  void Quit();
  // The desktop session is ending. A logoff can still be canceled, after
  // which the user may reconnect, so this disconnects every time it is
  // called and leaves Connect allowed.
  void SessionEnd();
  // After the loop: CleanupOnly, then Disconnect once more whatever happened
  // before - a SessionEnd that was followed by a reconnect leaves a session
  // the once-guard would otherwise miss. Disconnect with nothing to undo is
  // free.
  void Finish();

 private:
  void Restore();

  std::shared_ptr<app::App> app_;
  ui::Window& window_;
  logging::Logger log_;
  std::function<void()> after_restore_;
  std::mutex mu_;  // held while the clean-up runs, so late callers wait
  bool done_ = false;
};

}  // namespace velquora::main
