#include "main/interactive.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/app.h"
#include "base/context.h"
#include "base/notification.h"
#include "base/task_group.h"
#include "buildinfo/buildinfo.h"
#include "bundle/bundle.h"
#include "logging/logging.h"
#include "main/app_port_adapter.h"
#include "main/automation.h"
#include "main/build_deps.h"
#include "main/diag_source.h"
#include "main/desktop.h"
#include "main/fatal.h"
#include "main/heap.h"
#include "main/shutdown.h"
#include "main/timing.h"
#include "main/tray_connect.h"
#include "panel/client.h"
#include "ui/bridge.h"
#include "ui/instance_lock.h"
#include "ui/page/page.h"
#include "ui/services.h"
#include "ui/tray.h"
#include "ui/window.h"

namespace velquora::main {

namespace {

using namespace std::chrono_literals;

constexpr int kLogRingLines = 800;
constexpr base::Duration kStartupLimit = 180s;
// How long the exit waits for background tasks before it ends the process
// anyway: a task stuck in a network call must not keep a quitting client
// (and the user's session logout) waiting.
constexpr base::Duration kJoinLimit = 3s;

// Runs fn on a task of its own and waits at most limit for it. A task that
// does not finish is left behind, and so is its group: the process ends right
// after, and joining it is what must not happen.
bool FinishesWithin(std::function<void()> fn, base::Duration limit) {
  auto done = std::make_shared<base::Notification>();
  auto* group = new base::TaskGroup();  // never freed, see above
  if (!group->Start([fn = std::move(fn), done](const base::Context&) {
        fn();
        done->Notify();
      })) {
    return false;
  }
  return done->WaitFor(limit);
}

// The notification-area icon on Windows (from the executable's icon
// resource); on Linux an AppIndicator, whose icons are files it reads.
std::unique_ptr<ui::TrayBackend> TrayBackend(const paths::Layout& layout, const logging::Logger& log) {
#ifdef _WIN32
  (void)layout;
  return ui::NewShellBackend("Velquora", log);
#else
  std::error_code ec;
  const std::string icon_dir = (std::filesystem::path(layout.DataDir) / "icons").string();
  std::filesystem::create_directories(icon_dir, ec);
  return ui::NewIndicatorBackend("velquora", icon_dir, log);
#endif
}

[[noreturn]] void EndProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// The outcome of asking for the single-instance lock.
struct InstanceClaim {
  std::unique_ptr<ui::InstanceLock> lock;
  // The lock could not be checked: logged once the log is open, and the run
  // goes on without it.
  std::optional<base::Error> failure;
  // A running copy was asked to show its window; this launch ends.
  bool handed_over = false;
};

// One copy per user; a later launch shows the running copy's window.
InstanceClaim ClaimInstance() {
  InstanceClaim claim;
  if (auto got = ui::AcquireInstanceLock(); got) {
    claim.lock = std::move(*got);
  } else if (base::Is(got.error(), ui::ErrAlreadyRunning())) {
    claim.handed_over = true;
  } else {
    claim.failure = got.error();
  }
  return claim;
}

// The parts of one interactive run, each step building on the ones before
// it in the order RunInteractive calls them. Never destroyed: the run ends
// the process instead (see interactive.h), so the callbacks it hands out may
// hold `this` and its members. A start-up step that fails shows the fatal
// box and ends the process there.
class InteractiveRun {
 public:
  InteractiveRun(const paths::Layout& layout, InstanceClaim instance, std::ostream& err)
      : layout_(layout), err_(err), instance_(std::move(instance)) {
    if (instance_.lock) AtExit([this] { instance_.lock->Release(); });
  }
  InteractiveRun(const InteractiveRun&) = delete;
  InteractiveRun& operator=(const InteractiveRun&) = delete;

  // The log, through which every component logs from here on.
  void OpenLog() {
    logs_ = logging::Setup(layout_.LogDir, logging::Level::kInfo, kLogRingLines);
    AtExit(logs_.close);
    if (instance_.failure) log_.Warn("单实例检查失败，继续启动", {{"err", *instance_.failure}});
    log_.Info("启动", {{"version", buildinfo::kVersion}, {"data_dir", layout_.DataDir}});
    Mark("log");
  }

  // The core and its data files, unpacked for this version.
  void ExtractPayload() {
    panel::SetClientVersion(buildinfo::kVersion);
    if (auto st = bundle::Extract(layout_.CoreHomeDir, std::string(buildinfo::kVersion)); !st) {
      FatalBox(err_, "无法释放程序组件", st.error());
    }
    Mark("payload");
  }

  // The real components, and App over them.
  void BuildApp() {
    deps_ = BuildDeps(layout_);
    app_ = app::App::New(deps_.app_deps);
    port_ = std::make_unique<AppPortAdapter>(app_);
    Mark("deps");
  }

  // The window (no page yet), and the shutdown that ends its loop.
  void OpenWindow() {
    ui::Options wo;
    wo.Title = "Velquora";
    wo.Width = 400;
    wo.Height = 680;
    wo.Debug = ui::DebugFromEnvironment();
    wo.DataDir = layout_.DataDir;
    auto made = ui::NewWindow(std::move(wo));
    if (!made) FatalBox(err_, "无法创建窗口", made.error());
    window_ = std::move(*made);
    AtExit([this] { window_->Destroy(); });
    Mark("window");
    shutdown_ = std::make_unique<Shutdown>(app_, *window_, log_, FlushDesktopSettings);
  }

  // The page's functions on the window, and App's states pushed to the page.
  void InstallBridge() {
    ui::BridgeOptions bo;
    bo.export_diagnostics = [this]() -> base::Result<std::string> {
      return ExportDiagnostics(layout_, *app_, deps_, logs_.ring);
    };
    bo.open_url = ui::OpenURL;
    bo.open_folder = OpenFolder;
    bo.quit = [this] { shutdown_->Quit(); };
    bridge_ = std::make_unique<ui::Bridge>(*port_, *window_, std::move(bo));
    if (auto st = bridge_->Install(buildinfo::kVersion); !st) {
      FatalBox(err_, "界面初始化失败", st.error());
    }
    AtExit(bridge_->Attach());
    Mark("bridge");
  }

  // The close box only hides the window, the session's end disconnects, and
  // links the page opens go to the browser.
  void HookWindowEvents() {
    window_->SetOnClose([] { return false; });
    window_->OnShutdown([this] { shutdown_->SessionEnd(); });
    window_->SetOpenURL(ui::OpenURL);
  }

  // The tray icon and its menu, following App's state. Without a tray icon
  // the window must stay reachable, so closing it quits.
  void StartTray() {
    ui::TrayActions actions;
    ui::Window* w = window_.get();
    std::shared_ptr<app::App> app = app_;
    logging::Logger tray_log = logging::ForComponent("tray");
    logging::Logger plain = logging::Default();  // the tray adds its own component
    actions.Show = [w] { w->Show(); };
    actions.Connect = [app, w, tray_log] { ConnectFromTray(*app, [w] { w->Show(); }, tray_log); };
    actions.Disconnect = [app] { app->Disconnect(); };
    actions.Quit = [this] { shutdown_->Quit(); };
    tray_ = std::make_unique<ui::Tray>(TrayBackend(layout_, plain), "Velquora", std::move(actions),
                                       [app] { return app->State(); }, plain);
    ui::KeepWindowReachable(*tray_, *window_);
    if (auto st = tray_->Start(); !st) {
      tray_log.Warn("托盘图标不可用", {{"err", st.error()}});
      window_->SetHideToTray(false);
    }
    AtExit([this] { tray_->Stop(); });
    Mark("tray");
    ui::Tray* t = tray_.get();
    AtExit(app_->Subscribe([t](app::State) { t->Update(); }));
  }

  // The group every task of the run starts in, canceled on the way out, and
  // the automation reader, which binds before the page loads.
  void StartTasks() {
    stop_ = base::Context::WithCancel(base::Context::Background());
    tasks_ = new base::TaskGroup(stop_);  // never freed: see interactive.h
    StartAutomation(*window_, *tasks_, log_);
  }

  // Hands the heap's free pages back each time the client comes to rest:
  // on the first screen the user can act on, and whenever a connection has
  // been made or ended (the profile parsed for it and the work of getting
  // there all freed by then).
  void ReturnFreeHeapAtRest() {
    auto last = std::make_shared<std::atomic<int>>(-1);
    base::TaskGroup* tasks = tasks_;
    AtExit(app_->Subscribe([last, tasks](app::State st) {
      const bool settled = st.Phase != app::Phase::Starting &&
                           (st.Conn == app::ConnState::Connected || st.Conn == app::ConnState::Disconnected);
      if (!settled) return;
      const int rest = static_cast<int>(st.Phase) * 8 + static_cast<int>(st.Conn);
      if (last->exchange(rest) == rest) return;
      tasks->Start([](const base::Context&) { ReturnFreeHeap(); });
    }));
  }

  void LoadPage(bool start_hidden) {
    if (start_hidden) window_->Hide();
    window_->SetHTML(std::string(ui::PageHTML()));
    Mark("page-load");
  }

  // A later launch asks for the window.
  void AnswerLaterLaunches() {
    if (!instance_.lock) return;
    ui::Window* w = window_.get();
    if (auto st = instance_.lock->Listen([w](std::string token) { w->Show(std::move(token)); }); !st) {
      log_.Warn("单实例检查失败，继续启动", {{"err", st.error()}});
    }
  }

  // Termination signals and the session's end quit as the tray's Quit does,
  // off the UI thread (the clean-up waits for the core to stop).
  void QuitOnSignals() {
    WatchQuitSignals([this] {
      tasks_->Start([this](const base::Context&) { shutdown_->Quit(); });
    });
  }

  // App's start-up, from "starting" to a screen the user can act on, within
  // its time limit, which counts from now, not from when the task gets going.
  void StartApp() {
    auto startup = base::Context::WithTimeout(stop_, kStartupLimit);
    tasks_->Start([app = app_, startup](const base::Context&) {
      Mark("startup-task");
      app->Start(*startup);
      Mark("startup-task-done");
    });
  }

  // Runs the window's loop until a quit ends it.
  void RunLoop() {
    window_->Run();
    Mark("loop-ended");
  }

  // The clean-up (proxy restored, core stopped), the exit actions in reverse
  // order of registration, then at most kJoinLimit for the tasks before the
  // process ends.
  [[noreturn]] void Exit() {
    shutdown_->Finish();
    Mark("finish");
    log_.Info("已退出");
    stop_->Cancel();
    for (auto it = exit_actions_.rbegin(); it != exit_actions_.rend(); ++it) {
      // The log file closes in this loop: the waits below log nothing.
      if (*it) (*it)();
    }
    // Late replies and state pushes of these tasks are dropped by the
    // destroyed window.
    Mark("exit-actions");
    FinishesWithin(
        [b = bridge_.release(), tasks = tasks_, app = app_] {
          b->Shutdown();
          tasks->Wait();
          app->Close();
        },
        kJoinLimit);
    Mark("joined");
    EndProcess(0);
  }

 private:
  void AtExit(std::function<void()> action) { exit_actions_.push_back(std::move(action)); }

  const paths::Layout& layout_;
  std::ostream& err_;
  InstanceClaim instance_;
  // Run by Exit, last registered first.
  std::vector<std::function<void()>> exit_actions_;
  logging::SetupResult logs_;
  logging::Logger log_ = logging::Default();
  BuiltDeps deps_;
  std::shared_ptr<app::App> app_;
  std::unique_ptr<AppPortAdapter> port_;
  std::unique_ptr<ui::Window> window_;
  std::unique_ptr<Shutdown> shutdown_;
  std::unique_ptr<ui::Bridge> bridge_;
  std::unique_ptr<ui::Tray> tray_;
  base::ContextPtr stop_;
  base::TaskGroup* tasks_ = nullptr;
};

}  // namespace

int RunInteractive(const paths::Layout& layout, const RunOptions& opts, std::ostream& err) {
  // Both before any thread is started.
  LimitHeapArenas();
  ui::PrepareEngine();
  InstanceClaim instance = ClaimInstance();
  if (instance.handed_over) return 0;
  Mark("lock");

  InteractiveRun run(layout, std::move(instance), err);
  run.OpenLog();
  run.ExtractPayload();
  run.BuildApp();
  run.OpenWindow();
  run.InstallBridge();
  run.HookWindowEvents();
  run.StartTray();
  run.StartTasks();
  run.ReturnFreeHeapAtRest();
  run.LoadPage(opts.start_hidden);
  run.AnswerLaterLaunches();
  run.QuitOnSignals();
  run.StartApp();
  run.RunLoop();
  run.Exit();
}

}  // namespace velquora::main
