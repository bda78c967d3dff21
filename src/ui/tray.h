// Tray: the status icon with a small menu - the connection status, connect
// or disconnect, show the main window, quit. With the window's close box and
// minimise only hiding the window, the icon is the way back to it.
//
// Created and started by the process entry before the page loads; Update is
// subscribed to App's state. The menu model (TrayMenuFor) is portable; the
// icon itself sits behind TrayBackend: AppIndicator on Linux
// (tray_linux.cpp), the shell notification icon on Windows.
//
// Threads: the backend owns one thread for its icon and menu (on Linux the
// GTK main thread, shared with the window). Update may be called from any
// task; it only queues one job that paints the state current when it runs.
// Menu clicks start the action on a task of its own, since a connect can take
// up to 50 s.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/state.h"
#include "base/error.h"
#include "base/task_group.h"
#include "logging/logging.h"
#include "ui/state_relay.h"
#include "ui/window.h"

namespace velquora::ui {

struct TrayActions {
  std::function<void()> Show;
  std::function<void()> Connect;
  std::function<void()> Disconnect;
  std::function<void()> Quit;
};

// What the menu shows for a state.
struct TrayMenu {
  std::string Status;        // the status item's title
  std::string ConnectLabel;  // "连接" or "断开"
  bool Busy = false;         // the connect item is disabled
  bool operator==(const TrayMenu&) const = default;
};
TrayMenu TrayMenuFor(const app::State& s);

enum class TrayItem { Connect, Show, Quit };

// The icon and its menu: top to bottom the status item (always disabled),
// a separator, the connect item, "显示主窗口", a separator, "退出".
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // Creates the icon and the menu on the backend's thread. Clicks come to
  // on_click there; on_available learns whether a panel shows the icon at
  // all (and again whenever that changes).
  virtual base::Status Start(std::function<void(TrayItem)> on_click,
                             std::function<void(bool)> on_available) = 0;
  // Queues fn onto the backend's thread.
  virtual void Post(std::function<void()> fn) = 0;
  // Shows the menu; on the backend's thread, after Start.
  virtual void Paint(const TrayMenu& menu, const std::string& tooltip, app::ConnState conn) = 0;
  // Removes the icon; on the backend's thread.
  virtual void Stop() = 0;
};

// The AppIndicator backend (Linux). Icons are written as PNG files into
// icon_dir, which must exist.
std::unique_ptr<TrayBackend> NewIndicatorBackend(std::string id, std::string icon_dir,
                                                 logging::Logger log);

// The notification-area backend (Windows): Shell_NotifyIconW from a thread
// and a hidden window of its own, the icon from the executable's icon
// resource 1. Its methods may be called from any thread.
std::unique_ptr<TrayBackend> NewShellBackend(std::string title, logging::Logger log);

class Tray {
 public:
  // current reads App's state at the moment it is painted.
  Tray(std::unique_ptr<TrayBackend> backend, std::string title, TrayActions actions,
       std::function<app::State()> current, std::optional<logging::Logger> log = {});
  // Stops the icon and waits for running actions.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Call on the backend's thread.
  base::Status Start();
  // Only the first call counts; on the backend's thread.
  void Stop();

  // A state was published; the state itself is read when the menu is
  // painted. Safe from any thread, also before Start.
  void Update();

  // Learns whether the icon can be seen. Without it a hidden window could not
  // be reached again, so the entry then keeps the window from hiding.
  void OnAvailability(std::function<void(bool)> fn);

  // For tests: what a click on the item does, as the backend reports it.
  void Click(TrayItem item);

 private:
  void Paint();
  void RunAction(const std::function<void()>& action);

  std::unique_ptr<TrayBackend> backend_;
  const std::string title_;
  const TrayActions actions_;
  const std::function<app::State()> current_;
  const logging::Logger log_;

  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
  bool quitting_ = false;
  bool painted_ = false;
  TrayMenu last_;
  app::ConnState last_conn_ = app::ConnState::Disconnected;
  std::function<void(bool)> on_available_;

  base::TaskGroup tasks_;
  std::unique_ptr<StateRelay> relay_;
};

// Keeps the window reachable: while no panel shows the tray icon, closing
// and minimising do not hide the window, and a window that is hidden (a start
// with "tray") is shown.
void KeepWindowReachable(Tray& tray, Window& window);

}  // namespace velquora::ui
