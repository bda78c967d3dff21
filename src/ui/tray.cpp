/*
 * Turns the application's state into a tray menu and turns menu clicks into actions. Update goes
 * through the relay to Paint on the backend's thread, which reads the state, builds the menu and
 * passes it on if it differs from the last one. Paint also leaves the connection state behind for
 * Click, which picks connect or disconnect from it and runs the action as a task. The mutex guards
 * the flags and the last painted values, and is released before calls to the backend or to
 * callbacks.
 */
#include "ui/tray.h"

namespace velquora::ui {

// The phase checks come first and hide the connection: in NeedLogin the status is "未登录" even if
// Conn is Connected. Busy, however, follows Conn in every phase.
TrayMenu TrayMenuFor(const app::State& s) {
  using app::ConnState;
  using app::Phase;
  TrayMenu m;
  m.ConnectLabel = "连接";
  if (s.Phase == Phase::Fatal) {
    m.Status = "无法启动";
  } else if (s.Phase == Phase::NeedLogin) {
    m.Status = "未登录";
  } else if (s.Phase == Phase::Starting) {
    m.Status = s.Progress.empty() ? "正在启动" : s.Progress;
  } else if (s.Conn == ConnState::Connected) {
    m.Status = s.ExitIP.empty() ? "已连接" : "已连接 · " + s.ExitIP;
    m.ConnectLabel = "断开";
  } else if (s.Conn == ConnState::Connecting) {
    m.Status = "连接中";
    m.ConnectLabel = "断开";
  } else if (s.Conn == ConnState::Disconnecting) {
    m.Status = "断开中";
  } else {
    m.Status = "未连接";
  }
  m.Busy = s.Conn == ConnState::Connecting || s.Conn == ConnState::Disconnecting;
  return m;
}

Tray::Tray(std::unique_ptr<TrayBackend> backend, std::string title, TrayActions actions,
           std::function<app::State()> current, std::optional<logging::Logger> log)
    : backend_(std::move(backend)),
      title_(std::move(title)),
      actions_(std::move(actions)),
      current_(std::move(current)),
      log_((log ? *log : logging::Default()).With("component", "tray")) {
  relay_ = std::make_unique<StateRelay>(
      [this](std::function<void()> job) { backend_->Post(std::move(job)); }, [this] { Paint(); });
}

Tray::~Tray() {
  // Queued paint jobs hold a bare this, so the relay goes first to turn them into no-ops.
  relay_.reset();
  tasks_.Cancel();
  tasks_.Wait();
}

base::Status Tray::Start() {
  auto st = backend_->Start([this](TrayItem item) { Click(item); },
                            [this](bool available) {
                              std::function<void(bool)> fn;
                              {
                                // Copied out so that fn runs unlocked; a callback that calls back
                                // into Tray would otherwise deadlock on mu_.
                                std::lock_guard lock(mu_);
                                fn = on_available_;
                              }
                              if (!available) log_.Warn("系统没有托盘区域，关闭窗口将退出程序");
                              if (fn) fn(available);
                            });
  if (!st) return st;
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  // Paints requested before started_ was set returned early, so the first menu is drawn here.
  Paint();
  return base::Ok();
}

void Tray::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || !started_) {
      stopped_ = true;
      return;
    }
    stopped_ = true;
  }
  backend_->Stop();
}

void Tray::Update() { relay_->Notify(); }

void Tray::OnAvailability(std::function<void(bool)> fn) {
  std::lock_guard lock(mu_);
  on_available_ = std::move(fn);
}

void Tray::Paint() {
  app::State state = current_();
  TrayMenu menu = TrayMenuFor(state);
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopped_) return;
    // Compared apart from the menu because the backend also receives Conn: in Fatal, going from
    // Disconnected to Connected leaves the menu equal but must still repaint.
    bool same_conn = last_conn_ == state.Conn;
    last_conn_ = state.Conn;
    // While connected a state arrives every second; the menu changes rarely.
    if (painted_ && menu == last_ && same_conn) return;
    last_ = menu;
    painted_ = true;
  }
  backend_->Paint(menu, title_ + " · " + menu.Status, state.Conn);
}

void Tray::Click(TrayItem item) {
  app::ConnState conn;
  {
    std::lock_guard lock(mu_);
    if (quitting_) return;
    // Once Quit is clicked, later clicks of any kind are dropped.
    if (item == TrayItem::Quit) quitting_ = true;
    conn = last_conn_;
  }
  switch (item) {
    case TrayItem::Show:
      RunAction(actions_.Show);
      break;
    case TrayItem::Connect:
      if (conn == app::ConnState::Connected || conn == app::ConnState::Connecting) {
        RunAction(actions_.Disconnect);
      } else {
        RunAction(actions_.Connect);
      }
      break;
    case TrayItem::Quit:
      RunAction(actions_.Quit);
      break;
  }
}

void Tray::RunAction(const std::function<void()>& action) {
  if (!action) return;
  tasks_.Start([action](const base::Context&) { action(); });
}

void KeepWindowReachable(Tray& tray, Window& window) {
  // An earlier report is not replayed, so register before Start. The window is held by reference
  // and must outlive the reports.
  tray.OnAvailability([&window](bool available) {
    window.SetHideToTray(available);
    if (!available) window.Show();
  });
}

}  // namespace velquora::ui
