// Bridge: connects the page to App. It binds the page's 33 "go" functions on
// the window, sets window.__version and window.__tunAvailable before the
// page's own script, hands every published State to the page once the page
// has said it is ready, and turns errors into the short Chinese texts the
// page shows.
//
// Created by the process entry after the window and before the page loads;
// it must be destroyed before the window (it cancels and joins its tasks).
//
// Threads: bound functions are called on the UI thread and never wait there.
// A function the page awaits (sign-in, purchase, ...) runs on a task of its
// own and settles the page's promise from the UI thread when it finishes, so
// the window keeps painting, moving and answering the tray while the panel
// takes its time. The functions that return at once start a task and resolve
// with null. Every operation gets a fresh time limit of its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/task_group.h"
#include "logging/logging.h"
#include "ui/app_port.h"
#include "ui/state_relay.h"
#include "ui/window.h"

namespace velquora::ui {

struct BridgeOptions {
  std::optional<logging::Logger> Logger;
  // Writes the diagnostic report and returns its path.
  std::function<base::Result<std::string>()> ExportDiagnostics;
  // Opens a local folder in the file manager; absent where there is none.
  // Only ever given the folder of a report this bridge wrote.
  std::function<base::Status(const std::string&)> OpenFolder;
  // Opens a web address in the browser (OpenURL in services.h).
  std::function<base::Status(const std::string&)> OpenURL;
  // The quit procedure: clean up, then end the window's loop.
  std::function<void()> Quit;
  base::Clock* Clock = &base::SystemClock();
};

// The error's text without the leading "app: ", "core: ", "panel: ", "ui: "
// and "store: ", each removed at most once, in that order.
std::string UserMessage(const base::Error& err);
std::string UserMessage(const std::optional<base::Error>& err);

// A plain error carrying only the user message; the cause is not kept.
std::optional<base::Error> WrapErr(const std::optional<base::Error>& err);

class Bridge {
 public:
  Bridge(AppPort& app, Window& window, BridgeOptions opts = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds the functions and registers the start-up script. Returns the first
  // binding the window refused.
  base::Status Install(std::string_view version);

  // Subscribes to App's state; returns the function that unsubscribes.
  std::function<void()> Attach();

  // Cancels the running operations and waits for them.
  void Shutdown();

  // How a function runs: at once and settled with the result (Now), on a
  // task while the page waits (Awaited), or started on a task and resolved
  // with null at once (Task).
  enum class Run { Now, Awaited, Task };
  enum class Arg { Text, Int, Bool };
  // What becomes of an error of a Task function.
  enum class OnError { Reject, Toast, ToastUnlessBusy, LogConnect, Ignore };

  struct Call {
    const base::Context& ctx;
    const nlohmann::json& args;
    const std::string& Text(size_t i) const { return args[i].get_ref<const std::string&>(); }
    int64_t Int(size_t i) const;
    bool Bool(size_t i) const { return args[i].get<bool>(); }
  };
  using Handler = std::function<base::Result<nlohmann::ordered_json>(const Call&)>;

  struct Function {
    std::string name;
    std::vector<Arg> args;
    Run run;
    base::Duration limit;  // zero: none
    OnError on_error;
    Handler handler;
  };
  // The table Install binds (exposed for the tests' table).
  const std::vector<Function>& Functions() const { return functions_; }

 private:
  std::vector<Function> BuildTable();
  void Invoke(const Function& fn, const nlohmann::json& args, const ReplyPtr& reply);
  void Settle(const Function& fn, const base::Result<nlohmann::ordered_json>& result,
              const ReplyPtr& reply);
  void ReportTaskError(const Function& fn, const base::Error& err);
  base::Status Open(const std::string& address);
  base::Result<nlohmann::ordered_json> AfterCheckout(const base::Result<PurchaseResult>& result);
  base::Result<nlohmann::ordered_json> ExportDiag();
  base::Status OpenExportFolder();
  void OnReady();
  void PushCurrent();

  AppPort& app_;
  Window& window_;
  BridgeOptions opts_;
  logging::Logger log_;
  std::vector<Function> functions_;
  std::atomic<bool> ready_{false};
  std::mutex export_mu_;
  std::string last_export_;  // the report written last; guarded by export_mu_
  // Cleared by the destructor: the page may still call after the bridge is
  // gone (the window outlives it), and those calls are refused.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<base::TaskGroup> tasks_;
  std::unique_ptr<StateRelay> relay_;
};

// Checks the page's arguments against the list; the error is the text the
// page's promise rejects with.
base::Status CheckArgs(std::string_view name, const std::vector<Bridge::Arg>& kinds,
                       const nlohmann::json& args);

}  // namespace velquora::ui
