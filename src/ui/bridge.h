// Bridge: connects the page to App. It binds the page's 36 "go" functions on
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
//
// What the page may rely on, state by state:
// - Every push is the whole current State as app::ToJSON writes it, except
//   the node group: in its place "group_rev" (a number, left out when there
//   is no group) names the group's revision. A new revision is a changed
//   group; the same number is the same group, to the last delay.
// - The group itself the page asks for with goNodes(held), held being the
//   revision it holds (0 for none). The answer is {"rev","group"} with the
//   whole group, or, when held is the revision the bridge last answered and
//   only delays changed since, {"rev","base","group","delays"}: "group"
//   without its "nodes" key, and "delays" as [index, delay_ms, usable 0/1]
//   for the nodes that changed, in list order. null when there is no group.
//   A revision newer than the one the latest push named may be answered
//   (the group changed in between); the next push names it.
// - A page that sees a "group" key in a state uses it as it stands (hosts
//   and tests that push whole states).
// So a connected session's pushes stay a few hundred bytes however many
// nodes the profile lists, and a delay result costs one short answer.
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
  std::optional<logging::Logger> logger;
  // Writes the diagnostic report and returns its path.
  std::function<base::Result<std::string>()> export_diagnostics;
  // Opens a local folder in the file manager; absent where there is none.
  // Only ever given the folder of a report this bridge wrote.
  std::function<base::Status(const std::string&)> open_folder;
  // Opens a web address in the browser (OpenURL in services.h).
  std::function<base::Status(const std::string&)> open_url;
  // The quit procedure: clean up, then end the window's loop.
  std::function<void()> quit;
  base::Clock* clock = nullptr;  // base::SystemClock() when null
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
  // Answers with JSON text as it stands (large answers the page must not wait
  // for a document tree to be built and written for).
  using RawHandler = std::function<base::Result<std::string>(const Call&)>;

  struct Function {
    std::string name;
    std::vector<Arg> args;
    Run run;
    base::Duration limit;  // zero: none
    OnError on_error;
    Handler handler;
    RawHandler raw;  // used instead of handler when set
  };
  // The table Install binds (exposed for the tests' table).
  const std::vector<Function>& Functions() const { return functions_; }

 private:
  std::vector<Function> BuildTable();
  void Invoke(const Function& fn, const nlohmann::json& args, const ReplyPtr& reply);
  base::Result<std::string> RunHandler(const Function& fn, const Call& call);
  void Settle(const base::Result<std::string>& result, const ReplyPtr& reply);
  void ReportTaskError(const Function& fn, const base::Error& err);
  base::Status Open(const std::string& address);
  base::Result<nlohmann::ordered_json> AfterCheckout(const base::Result<PurchaseResult>& result);
  base::Result<nlohmann::ordered_json> ExportDiag();
  base::Status OpenExportFolder();
  void OnReady();
  void PushCurrent();
  // The revision of g, raised when the pointer changes (a group is never
  // changed in place). Under group_mu_.
  uint64_t GroupRev(const std::shared_ptr<const app::GroupView>& g);
  base::Result<std::string> Nodes(int64_t held);

  AppPort& app_;
  Window& window_;
  BridgeOptions opts_;
  base::Clock& clock_;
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

  std::mutex group_mu_;
  std::shared_ptr<const app::GroupView> group_;  // the newest group seen
  uint64_t group_rev_ = 0;
  std::shared_ptr<const app::GroupView> answered_;  // the last one goNodes answered
  uint64_t answered_rev_ = 0;
};

// The state text pushed to the page: app::ToJSON(s) with "group_rev":rev in
// place of the group (nothing when s has no group).
std::string StateText(const app::State& s, uint64_t group_rev);

// goNodes's answer: delays only, when held (of revision held_rev) lists the
// same nodes by name and type in the same order as now and is the same
// group in its name and offline flag; else the whole group.
std::string GroupUpdate(const app::GroupView* held, uint64_t held_rev, const app::GroupView& now,
                        uint64_t rev);

// Checks the page's arguments against the list; the error is the text the
// page's promise rejects with.
base::Status CheckArgs(std::string_view name, const std::vector<Bridge::Arg>& kinds,
                       const nlohmann::json& args);

}  // namespace velquora::ui
