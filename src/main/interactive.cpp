#include "main/interactive.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "base/context.h"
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
constexpr auto kJoinLimit = 3s;

// Runs fn on a thread of its own and waits at most limit for it. A thread
// that does not finish is left behind: the process ends right after.
bool FinishesWithin(std::function<void()> fn, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  return f.wait_for(limit) == std::future_status::ready;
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

}  // namespace

int RunInteractive(const paths::Layout& layout, const RunOptions& opts, std::ostream& err) {
  // 4. One copy per user; a later launch shows the running copy's window.
  std::unique_ptr<ui::InstanceLock> lock;
  std::optional<base::Error> lock_err;
  if (auto got = ui::AcquireInstanceLock(); got) {
    lock = std::move(*got);
  } else if (base::Is(got.error(), ui::ErrAlreadyRunning())) {
    return 0;
  } else {
    lock_err = got.error();
  }

  Mark("lock");

  // Exit actions, run in reverse order of registration.
  std::vector<std::function<void()>> exit_actions;
  if (lock) exit_actions.push_back([&lock] { lock->Release(); });

  // 5-6. The log, and from here on every component logs through it.
  auto logs = logging::Setup(layout.LogDir, logging::Level::kInfo, kLogRingLines);
  exit_actions.push_back(logs.close);
  logging::Logger log = logging::Default();
  if (lock_err) log.Warn("单实例检查失败，继续启动", {{"err", *lock_err}});
  log.Info("启动", {{"version", buildinfo::Version}, {"data_dir", layout.DataDir}});
  Mark("log");

  // 7-8.
  panel::SetClientVersion(buildinfo::Version);
  if (auto st = bundle::Extract(layout.CoreHomeDir, std::string(buildinfo::Version)); !st) {
    FatalBox(err, "无法释放程序组件", st.error());
  }
  Mark("payload");

  // 9-10.
  BuiltDeps deps = BuildDeps(layout);
  std::shared_ptr<app::App> app = app::App::New(deps.appDeps);
  AppPortAdapter port(app);
  Mark("deps");

  // 11-12.
  ui::Options wo;
  wo.Title = "Velquora";
  wo.Width = 400;
  wo.Height = 680;
  wo.Debug = ui::DebugFromEnvironment();
  wo.DataDir = layout.DataDir;
  auto made = ui::NewWindow(std::move(wo));
  if (!made) FatalBox(err, "无法创建窗口", made.error());
  std::unique_ptr<ui::Window> window = std::move(*made);
  exit_actions.push_back([&window] { window->Destroy(); });
  Mark("window");

  // 13.
  Shutdown shutdown(app, *window, log, FlushDesktopSettings);

  // 14-15.
  ui::BridgeOptions bo;
  bo.ExportDiagnostics = [&]() -> base::Result<std::string> {
    return ExportDiagnostics(layout, *app, deps, logs.ring);
  };
  bo.OpenURL = ui::OpenURL;
#ifndef _WIN32
  bo.OpenFolder = OpenFolder;
#endif
  bo.Quit = [&shutdown] { shutdown.Quit(); };
  auto bridge = std::make_unique<ui::Bridge>(port, *window, std::move(bo));
  if (auto st = bridge->Install(buildinfo::Version); !st) {
    FatalBox(err, "界面初始化失败", st.error());
  }
  auto bridge_unsub = bridge->Attach();
  exit_actions.push_back(bridge_unsub);
  Mark("bridge");

  // 16.
  window->SetOnClose([] { return false; });
  window->OnShutdown([&shutdown] { shutdown.SessionEnd(); });
  window->SetOpenURL(ui::OpenURL);

  // 17-18. Without a tray icon the window must stay reachable.
  ui::TrayActions actions;
  ui::Window* w = window.get();
  logging::Logger tray_log = logging::ForComponent("tray");
  logging::Logger plain = logging::Default();  // the tray adds its own component
  actions.Show = [w] { w->Show(); };
  actions.Connect = [app, w, tray_log] { ConnectFromTray(*app, [w] { w->Show(); }, tray_log); };
  actions.Disconnect = [app] { app->Disconnect(); };
  actions.Quit = [&shutdown] { shutdown.Quit(); };
  auto tray = std::make_unique<ui::Tray>(TrayBackend(layout, plain), "Velquora", std::move(actions),
                                         [app] { return app->State(); }, plain);
  ui::KeepWindowReachable(*tray, *window);
  if (auto st = tray->Start(); !st) {
    tray_log.Warn("托盘图标不可用", {{"err", st.error()}});
    window->SetHideToTray(false);
  }
  exit_actions.push_back([&tray] { tray->Stop(); });
  Mark("tray");
  ui::Tray* t = tray.get();
  auto tray_unsub = app->Subscribe([t](app::State) { t->Update(); });
  exit_actions.push_back(tray_unsub);

  // One stop for every task the entry starts; cancelled on the way out.
  auto stop = base::Context::WithCancel(base::Context::Background());
  base::TaskGroup* tasks = new base::TaskGroup(stop);  // never freed: see interactive.h
  StartAutomation(*window, *tasks, log);  // binds before the page loads

  // 19-20.
  if (opts.StartHidden) window->Hide();
  window->SetHTML(std::string(ui::PageHTML()));
  Mark("page-load");

  // A later launch asks for the window.
  if (lock) {
    if (auto st = lock->Listen([w](std::string token) { w->Show(std::move(token)); }); !st) {
      log.Warn("单实例检查失败，继续启动", {{"err", st.error()}});
    }
  }
  // Termination signals and the session's end quit as the tray's Quit does,
  // off the UI thread (the clean-up waits for the core to stop).
  WatchQuitSignals([tasks, &shutdown] {
    tasks->Start([&shutdown](const base::Context&) { shutdown.Quit(); });
  });

  // 21. The limit counts from now, not from when the task gets going.
  auto startup = base::Context::WithTimeout(stop, kStartupLimit);
  tasks->Start([app, startup](const base::Context&) {
    Mark("startup-task");
    app->Start(*startup);
    Mark("startup-task-done");
  });

  // 22.
  window->Run();

  // 23.
  Mark("loop-ended");
  shutdown.Finish();
  Mark("finish");
  log.Info("已退出");
  stop->Cancel();
  for (auto it = exit_actions.rbegin(); it != exit_actions.rend(); ++it) {
    // The log file closes in this loop: the waits below log nothing.
    if (*it) (*it)();
  }
  // Late replies and state pushes of these tasks are dropped by the
  // destroyed window.
  Mark("exit-actions");
  ui::Bridge* b = bridge.release();
  FinishesWithin(
      [b, tasks, app] {
        b->Shutdown();
        tasks->Wait();
        app->Close();
      },
      kJoinLimit);
  Mark("joined");
  EndProcess(0);
}

}  // namespace velquora::main
