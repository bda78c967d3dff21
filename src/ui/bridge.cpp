/*
 * Carries calls from the page's script to AppPort and pushes the app's state back to the page.
 * Install binds each table entry to the window; a call then has its arguments checked and runs
 * either in place or on the task group, and its outcome settles the reply, becomes a toast or a
 * log line, or is dropped. In the other direction a state change notifies the relay, which leads
 * to PushCurrent once goReady has arrived. Pushed states carry only a revision for the node group;
 * the page fetches the group itself through goNodes, whole or as changes against its last answer.
 */
#include "ui/bridge.h"

#include <filesystem>

#include "app/errors.h"
#include "base/json_reader.h"
#include "ui/services.h"

namespace velquora::ui {
namespace {

using nlohmann::ordered_json;
using base::seconds;

// App's own durations the limits derive from: the connect limit of the
// system-proxy mode and the limit of the remote-DNS test.
constexpr base::Duration kProxyConnectTimeout = seconds(25);
constexpr base::Duration kRemoteDNSTestTimeout = seconds(15);
// Comes to 50 s, room for two connects at their full limit. goReconnect and goSetMode use it as
// well as goConnect.
constexpr base::Duration kConnectLimit = 2 * kProxyConnectTimeout;
// Comes to 65 s: two connects of 25 s and one test of 15 s.
constexpr base::Duration kSetRemoteDNSLimit = 2 * kProxyConnectTimeout + kRemoteDNSTestTimeout;
// 17 s, slightly more than the test's own 15 s, so that the test's limit runs out before this one.
constexpr base::Duration kTestRemoteDNSLimit = kRemoteDNSTestTimeout + seconds(2);

// Fits operations without a value to the handler signature: success becomes JSON null. The error
// passes through unchanged, because ReportTaskError still has to recognise particular errors.
base::Result<ordered_json> Null(const base::Status& st) {
  if (!st) return base::Fail(st.error());
  return ordered_json(nullptr);
}

template <typename T>
base::Result<ordered_json> ListOf(const std::vector<T>& items) {
  // Created as an array explicitly; a default-constructed value would be null, and an empty list
  // would reach the page as null instead of [].
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(ToJSON(item));
  return out;
}

// Numbers from the page's script: JSON.stringify writes 3 for 3.0, but a
// value computed in the script may still arrive as 3.0.
std::optional<int64_t> ToInt64(const nlohmann::json& v) {
  // Used by both CheckArgs and Call::Int, so whatever passes the check also converts in the
  // handler.
  return base::json::ToInt(v, base::json::Numbers::IntegralFloats);
}

std::string_view KindName(Bridge::Arg kind) {
  switch (kind) {
    case Bridge::Arg::Text: return "文本";
    case Bridge::Arg::Int: return "整数";
    case Bridge::Arg::Bool: return "布尔值";
  }
  return "";
}

}  // namespace

std::string UserMessage(const base::Error& err) {
  std::string_view text = err.text();
  // Each prefix is tried once, in this order. "app: panel: x" becomes "x", while "panel: app: x"
  // becomes "app: x", because "app: " was tried before "panel: " was removed.
  for (std::string_view prefix : {"app: ", "core: ", "panel: ", "ui: ", "store: "}) {
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  }
  return std::string(text);
}

std::string UserMessage(const std::optional<base::Error>& err) {
  return err ? UserMessage(*err) : std::string();
}

// Builds a new error from the text alone, so use it only where nothing later has to identify the
// error. Given an error it returns one, which is why callers dereference the result directly.
std::optional<base::Error> WrapErr(const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  return base::Error(UserMessage(*err));
}

base::Status CheckArgs(std::string_view name, const std::vector<Bridge::Arg>& kinds,
                       const nlohmann::json& args) {
  // Settles the count first, so that the loop below can index args without leaving its range.
  if (!args.is_array() || args.size() != kinds.size()) {
    // Anything but an array is reported as 0 arguments received.
    size_t got = args.is_array() ? args.size() : 0;
    return base::Fail(
        base::Errorf("参数错误：{} 需要 {} 个参数，收到 {} 个", name, kinds.size(), got));
  }
  // Stops at the first argument of the wrong kind. The message counts from 1, so a bad args[0] is
  // called number 1.
  for (size_t i = 0; i < kinds.size(); ++i) {
    const nlohmann::json& v = args[i];
    bool ok = kinds[i] == Bridge::Arg::Text   ? v.is_string()
              : kinds[i] == Bridge::Arg::Bool ? v.is_boolean()
                                              : ToInt64(v).has_value();
    if (!ok) {
      return base::Fail(
          base::Errorf("参数错误：{} 的第 {} 个参数应为{}", name, i + 1, KindName(kinds[i])));
    }
  }
  return base::Ok();
}

std::string StateText(const app::State& s, uint64_t group_rev) {
  // Without a group the state is sent as it is, with no group_rev key.
  if (!s.Group) return app::ToJSON(s);
  // The group is cleared on a copy, so the node list is not written out with each push.
  app::State rest = s;
  rest.Group = nullptr;
  std::string text = app::ToJSON(rest);
  // Relies on ToJSON returning an object with at least one key and nothing after its brace.
  // {"a":1} with revision 3 becomes {"a":1,"group_rev":3}.
  text.pop_back();  // the closing brace
  text += ",\"group_rev\":" + std::to_string(group_rev) + "}";
  return text;
}

std::string GroupUpdate(const app::GroupView* held, uint64_t held_rev, const app::GroupView& now,
                        uint64_t rev) {
  // True when both groups hold the same nodes in the same order. Only then does an index mean the
  // same node on the page as here, which the short form depends on.
  auto same_list = [&] {
    if (held == nullptr || held->Name != now.Name || held->Offline != now.Offline ||
        held->Nodes.size() != now.Nodes.size()) {
      return false;
    }
    // Reached only with a held group of equal size, so held->Nodes[i] is in range.
    for (size_t i = 0; i < now.Nodes.size(); ++i) {
      if (held->Nodes[i].Name != now.Nodes[i].Name || held->Nodes[i].Type != now.Nodes[i].Type) return false;
    }
    return true;
  };
  std::string out = "{\"rev\":" + std::to_string(rev);
  // Sends the whole group without a base key when there is nothing to compare with or the list
  // itself changed.
  if (!same_list()) return out + ",\"group\":" + app::ToJSON(now) + "}";
  // base names the revision the changes apply to, so that the page can match them to what it
  // holds.
  out += ",\"base\":" + std::to_string(held_rev) + ",\"group\":" + app::ToJSON(now, false) +
         ",\"delays\":[";
  bool first = true;
  for (size_t i = 0; i < now.Nodes.size(); ++i) {
    const app::NodeView& a = held->Nodes[i];
    const app::NodeView& b = now.Nodes[i];
    // Unchanged nodes are skipped. If none changed, delays is an empty array and the answer just
    // moves the page to the new revision.
    if (a.DelayMs == b.DelayMs && a.Usable == b.Usable) continue;
    if (!first) out += ',';
    first = false;
    // Written as index, delay, usable: the third node turning usable at 80 ms gives [2,80,1].
    out += '[' + std::to_string(i) + ',' + std::to_string(b.DelayMs) + ',' + (b.Usable ? '1' : '0') + ']';
  }
  return out + "]}";
}

// CheckArgs has already proved that a declared integer converts, so the 0 does not stand in for
// bad input from the page.
int64_t Bridge::Call::Int(size_t i) const { return ToInt64(args[i]).value_or(0); }

Bridge::Bridge(AppPort& app, Window& window, BridgeOptions opts)
    : app_(app),
      window_(window),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::SystemClock()),
      log_((opts_.logger ? *opts_.logger : logging::Default()).With("component", "bridge")),
      tasks_(std::make_unique<base::TaskGroup>()) {
  // Filled once. Install and Invoke keep pointers to the elements, so the vector must not be
  // changed or moved afterwards.
  functions_ = BuildTable();
  // Both callbacks use this bridge, so the relay must not outlive it.
  relay_ = std::make_unique<StateRelay>([this](std::function<void()> job) { window_.Dispatch(std::move(job)); },
                                        [this] { PushCurrent(); });
}

// The window may keep the bound callbacks longer than the bridge lives. They share the alive flag,
// which is cleared before anything they need goes away.
Bridge::~Bridge() {
  *alive_ = false;
  // Tasks must end while the relay still exists, because a state change made inside one notifies
  // it through the listener from Attach.
  Shutdown();
  relay_.reset();
}

// The calls' contexts derive from the group's, so Cancel reaches them. Wait then blocks until each
// task returns; a handler that ignores its context holds up the exit for as long as it runs.
void Bridge::Shutdown() {
  tasks_->Cancel();
  tasks_->Wait();
}

base::Status Bridge::Install(std::string_view version) {
  for (const Function& fn : functions_) {
    const Function* f = &fn;
    // The flag is captured by value, so the callback can read it without touching the bridge,
    // which may be gone.
    auto st = window_.Bind(fn.name, [this, f, alive = alive_](const nlohmann::json& args,
                                                               ReplyPtr reply) {
      if (!*alive) {
        reply->Reject("程序正在退出");
        return;
      }
      Invoke(*f, args, reply);
    });
    // The first failed binding ends the installation; the names bound before it are not unbound
    // here.
    if (!st) return st;
  }
  // The version goes in as a JavaScript string literal, so quotes or backslashes in it cannot
  // break the script.
  window_.AddInitScript("window.__version = " + JSStringLiteral(version) + ";" +
                        "window.__tunAvailable = " + "true" + ";");
  return base::Ok();
}

std::function<void()> Bridge::Attach() {
  // Runs on the task that made the change, so it only signals the relay. The state passed in is
  // ignored, since PushCurrent reads the newest one. The listener holds this bridge: call the
  // returned function before destroying it.
  return app_.Subscribe([this](app::State) { relay_->Notify(); });
}

void Bridge::OnReady() {
  // Set before the notification; otherwise the push could still find it false, and the page would
  // get no first state.
  ready_ = true;
  relay_->Notify();
}

void Bridge::PushCurrent() {
  // Changes before this point are skipped without loss, because OnReady asks for a push of the
  // state as it is then.
  if (!ready_) return;
  app::State s = app_.State();
  uint64_t rev;
  {
    // Nodes updates the same revision under this lock. It is released before the window is called.
    std::lock_guard lock(group_mu_);
    rev = GroupRev(s.Group);
  }
  window_.PushState(StateText(s, rev));
}

// Call with group_mu_ held. Groups are compared by address, so a new object gets a new revision
// even when its contents are equal. Keeping the pointer also keeps the old group alive, so a new
// one cannot turn up at the same address and be mistaken for it.
uint64_t Bridge::GroupRev(const std::shared_ptr<const app::GroupView>& g) {
  if (g != group_) {
    group_ = g;
    ++group_rev_;
  }
  return group_rev_;
}

// The argument is the revision the page says it holds. If the last answer was revision 4 and the
// group is now at 5, a page holding 4 gets the changes since 4, and a page holding 3 gets
// everything. The held > 0 test comes before the cast, so a negative number cannot turn into a
// large revision.
base::Result<std::string> Bridge::Nodes(int64_t held) {
  std::shared_ptr<const app::GroupView> now = app_.State().Group;
  std::lock_guard lock(group_mu_);
  uint64_t rev = GroupRev(now);
  // This text is sent as JSON without further encoding, so the page receives null.
  if (!now) return std::string("null");
  // A page that holds something else (a new document, an answer it lost)
  // gets the whole group.
  const app::GroupView* base =
      answered_ && held > 0 && static_cast<uint64_t>(held) == answered_rev_ ? answered_.get() : nullptr;
  std::string out = GroupUpdate(base, answered_rev_, *now, rev);
  // Replaced only after the text is built: base points into the group that answered_ owns, and
  // this assignment may free it.
  answered_ = now;
  answered_rev_ = rev;
  return out;
}

void Bridge::Invoke(const Function& fn, const nlohmann::json& args, const ReplyPtr& reply) {
  if (auto st = CheckArgs(fn.name, fn.args, args); !st) {
    log_.Warn("页面调用参数无效", {{"name", fn.name}, {"err", st.error()}});
    // Passed on as it is; the texts from CheckArgs carry none of the prefixes UserMessage removes.
    reply->Reject(st.error().text());
    return;
  }
  if (fn.run == Run::Now) {
    // Runs in the caller's thread with no deadline and holds it up until done, so only short
    // handlers belong in this mode. goReady and goNodes use it.
    Settle(RunHandler(fn, Call{*base::Context::Background(), args}), reply);
    return;
  }
  const Function* f = &fn;
  // The task can outlive this call, so args and reply are captured by value and the function
  // through its pointer into the table.
  bool started = tasks_->Start([this, f, args, reply](const base::Context&) {
    const base::ContextPtr& group = tasks_->context();
    // A zero limit means no deadline; the call then ends early only when the group is cancelled.
    base::ContextPtr ctx = f->limit > base::Duration::zero()
                               ? base::Context::WithTimeout(group, f->limit, clock_)
                               : base::Context::WithCancel(group);
    base::Result<std::string> result = RunHandler(*f, Call{*ctx, args});
    ctx->Cancel();
    // Only an awaited call still has an open reply here. For a plain task a result is dropped and
    // an error goes to ReportTaskError.
    if (f->run == Run::Awaited) {
      Settle(result, reply);
    } else if (!result) {
      ReportTaskError(*f, result.error());
    }
  });
  // Settled last: the page's answer must not run ahead of the task's start.
  if (fn.run == Run::Task) {
    // Says nothing about the outcome; the page learns of that through pushed states or a toast.
    reply->Resolve("null");
  } else if (!started) {
    // No task exists to settle this awaited call, so without the rejection the page would wait
    // forever.
    reply->Reject("程序正在退出");
  }
}

base::Result<std::string> Bridge::RunHandler(const Function& fn, const Call& call) {
  // A raw handler delivers finished JSON text and skips the encoding below. goNodes does this,
  // because its answer is assembled by hand.
  if (fn.raw) return fn.raw(call);
  base::Result<ordered_json> result = fn.handler(call);
  if (!result) return base::Fail(result.error());
  // Compact output. Invalid UTF-8 is replaced; the default mode of dump would throw instead.
  return result->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void Bridge::Settle(const base::Result<std::string>& result, const ReplyPtr& reply) {
  if (result) {
    reply->Resolve(*result);
  } else {
    // Prefixes are removed here, so handlers can return App's errors as they are.
    reply->Reject(UserMessage(result.error()));
  }
}

// Reached only by failures of plain tasks, whose reply does not carry the error.
void Bridge::ReportTaskError(const Function& fn, const base::Error& err) {
  switch (fn.on_error) {
    case OnError::Toast:
      window_.Toast(UserMessage(err));
      break;
    case OnError::ToastUnlessBusy:
      // Depends on the original error arriving here; one rebuilt by WrapErr would hold just the
      // text.
      if (!base::Is(err, app::ErrTestBusy())) window_.Toast(UserMessage(err));
      break;
    case OnError::LogConnect:
      log_.Warn("连接失败", {{"err", err}});
      break;
    case OnError::Reject:
    case OnError::Ignore:
      break;
  }
}

base::Status Bridge::Open(const std::string& address) {
  // Checked before the opener sees the address, so other schemes never reach it, wherever the
  // address came from.
  if (!IsWebAddress(address)) {
    log_.Warn("拒绝打开非 http(s) 地址", {{"url", address}});
    return base::Fail(base::Error("不支持的链接"));
  }
  if (!opts_.open_url) return base::Fail(base::Error("无法打开浏览器"));
  if (auto st = opts_.open_url(address); !st) return base::Fail(*WrapErr(st.error()));
  return base::Ok();
}

// The order exists once the panel answered, whether or not a browser opens
// its payment page: a failed open is reported with the answer (open_failed),
// so that the page offers the address to copy instead of saying it opened.
base::Result<ordered_json> Bridge::AfterCheckout(const base::Result<PurchaseResult>& result) {
  if (!result) return base::Fail(*WrapErr(result.error()));
  ordered_json out = ToJSON(*result);
  // Without a payment address there is nothing to open, and the answer goes back as it is.
  if (!result->PayURL.empty()) {
    // An address that is not a web page is never offered to the user.
    if (!IsWebAddress(result->PayURL)) {
      // Open refuses on the same test that failed here, so it surely returns an error; it is
      // called for its log line and its text.
      return base::Fail(base::Errorf("无法打开支付页面：{}", UserMessage(Open(result->PayURL).error())));
    }
    if (auto st = Open(result->PayURL); !st) {
      log_.Warn("打开支付页面失败", {{"err", st.error()}});
      // Added only on failure, so a missing key means that the page was opened.
      out["open_failed"] = true;
    }
  }
  return out;
}

base::Result<ordered_json> Bridge::ExportDiag() {
  if (!opts_.export_diagnostics) return base::Fail(base::Error("诊断日志导出不可用"));
  auto path = opts_.export_diagnostics();
  if (!path) return base::Fail(*WrapErr(path.error()));
  {
    // Covers only the stored path, not the export itself, which may take a while.
    std::lock_guard lock(export_mu_);
    last_export_ = *path;
  }
  // The cast turns the callback into true or false depending on whether one was supplied, so the
  // page knows whether to offer the folder.
  return ordered_json{{"path", *path}, {"can_open_folder", static_cast<bool>(opts_.open_folder)}};
}

base::Status Bridge::OpenExportFolder() {
  std::string path;
  {
    std::lock_guard lock(export_mu_);
    // Copied so that the lock is released before the folder is opened.
    path = last_export_;
  }
  // An empty path means that no export has succeeded yet. The page supplies no path of its own;
  // only the folder of the last export can be opened.
  if (!opts_.open_folder || path.empty()) return base::Fail(base::Error("无法打开文件夹"));
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (auto st = opts_.open_folder(folder); !st) {
    log_.Warn("打开诊断日志所在文件夹失败", {{"err", st.error()}});
    // The cause goes to the log; the page gets a fixed text telling the user to copy the path.
    return base::Fail(base::Error("无法打开文件夹，请复制路径后自行打开"));
  }
  return base::Ok();
}

// Each entry gives the name, argument kinds, run mode, time limit, error handling and handler. The
// kinds must match the indices and types the handler reads, since CheckArgs verifies the call
// against them and nothing else.
std::vector<Bridge::Function> Bridge::BuildTable() {
  using A = Arg;
  const auto kTask = Run::Task;
  const auto kAwaited = Run::Awaited;
  const auto none = base::Duration::zero();
  // Capturing this reference by reference binds the lambdas to the AppPort object itself, not to a
  // local, so they stay valid after this function returns.
  AppPort& app = app_;
  return {
      {"goReady", {}, Run::Now, none, OnError::Ignore,
       [this](const Call&) -> base::Result<ordered_json> {
         OnReady();
         return ordered_json(nullptr);
       }},
      {"goConnect", {}, kTask, kConnectLimit, OnError::LogConnect,
       [&app](const Call& c) { return Null(app.Connect(c.ctx)); }},
      {"goDisconnect", {}, kTask, none, OnError::Ignore,
       [&app](const Call&) -> base::Result<ordered_json> {
         app.Disconnect();
         return ordered_json(nullptr);
       }},
      // One task, so the connect cannot run ahead of the disconnect; the
      // settings keep the mode and the node.
      {"goReconnect", {}, kTask, kConnectLimit, OnError::LogConnect,
       [&app](const Call& c) {
         app.Disconnect();
         return Null(app.Connect(c.ctx));
       }},
      {"goLogin", {A::Text, A::Text}, kAwaited, seconds(30), OnError::Reject,
       [&app](const Call& c) { return Null(app.Login(c.ctx, c.Text(0), c.Text(1))); }},
      {"goRegister", {A::Text, A::Text, A::Text, A::Text}, kAwaited, seconds(30), OnError::Reject,
       [&app](const Call& c) {
         return Null(app.Register(c.ctx, c.Text(0), c.Text(1), c.Text(2), c.Text(3)));
       }},
      {"goSendCode", {A::Text}, kAwaited, seconds(20), OnError::Reject,
       [&app](const Call& c) { return Null(app.SendEmailVerify(c.ctx, c.Text(0))); }},
      {"goForgot", {A::Text, A::Text, A::Text}, kAwaited, seconds(30), OnError::Reject,
       [&app](const Call& c) {
         return Null(app.ForgetPassword(c.ctx, c.Text(0), c.Text(1), c.Text(2)));
       }},
      {"goLogout", {}, kTask, none, OnError::Ignore,
       [&app](const Call&) -> base::Result<ordered_json> {
         app.Logout();
         return ordered_json(nullptr);
       }},
      {"goSelectNode", {A::Text}, kTask, seconds(15), OnError::Toast,
       [&app](const Call& c) { return Null(app.SelectNode(c.ctx, c.Text(0))); }},
      {"goTestAll", {}, kTask, seconds(180), OnError::ToastUnlessBusy,
       [&app](const Call& c) { return Null(app.TestAllNodes(c.ctx)); }},
      {"goTestNode", {A::Text}, kTask, seconds(30), OnError::ToastUnlessBusy,
       [&app](const Call& c) { return Null(app.TestNode(c.ctx, c.Text(0))); }},
      {"goRefreshNodes", {}, kTask, seconds(20), OnError::Toast,
       [&app](const Call& c) { return Null(app.RefreshNodes(c.ctx)); }},
      // Awaited: the page shows the query as running until its answer.
      {"goRefreshExitIP", {}, kAwaited, seconds(30), OnError::Ignore,
       [&app](const Call& c) -> base::Result<ordered_json> {
         // Returns nothing, so the page gets null when the query ends, whether or not it
         // succeeded.
         app.RefreshExitIP(c.ctx);
         return ordered_json(nullptr);
       }},
      {"goRefreshSubscription", {}, kAwaited, seconds(45), OnError::Reject,
       [&app](const Call& c) { return Null(app.RefreshSubscription(c.ctx)); }},
      {"goSetMode", {A::Text}, kTask, kConnectLimit, OnError::Toast,
       [&app](const Call& c) { return Null(app.SetMode(c.ctx, c.Text(0))); }},
      {"goSetRouting", {A::Text}, kTask, seconds(15), OnError::Toast,
       [&app](const Call& c) { return Null(app.SetRouting(c.ctx, c.Text(0))); }},
      {"goLoginState", {A::Text}, kAwaited, none, OnError::Ignore,
       [&app](const Call& c) -> base::Result<ordered_json> { return ToJSON(app.LoginStateFor(c.Text(0))); }},
      {"goOpenURL", {A::Text}, kAwaited, none, OnError::Reject,
       [this](const Call& c) { return Null(Open(c.Text(0))); }},
      {"goQuit", {}, kTask, none, OnError::Ignore,
       [this](const Call&) -> base::Result<ordered_json> {
         // Runs inside the task group, so the callback must not call Shutdown itself: that would
         // wait for the very task it is running in. Without a callback nothing happens.
         if (opts_.quit) opts_.quit();
         return ordered_json(nullptr);
       }},
      {"goExportDiagnostics", {}, kAwaited, none, OnError::Reject,
       [this](const Call&) { return ExportDiag(); }},
      {"goOpenDiagnosticsFolder", {}, kAwaited, none, OnError::Reject,
       [this](const Call&) { return Null(OpenExportFolder()); }},
      {"goRecheckAccess", {}, kAwaited, seconds(30), OnError::Reject,
       [&app](const Call& c) -> base::Result<ordered_json> {
         auto access = app.RecheckAccess(c.ctx);
         if (!access) return base::Fail(access.error());
         // The page receives the access value as a JSON string.
         return ordered_json(std::string(app::Text(*access)));
       }},
      {"goLoadShop", {}, kAwaited, seconds(30), OnError::Reject,
       [&app](const Call& c) -> base::Result<ordered_json> {
         auto shop = app.LoadShop(c.ctx);
         if (!shop) return base::Fail(shop.error());
         return ToJSON(*shop);
       }},
      {"goPurchase", {A::Int, A::Text, A::Int}, kAwaited, seconds(45), OnError::Reject,
       [this, &app](const Call& c) {
         // The limit applies to the purchase through its context; opening the browser afterwards
         // is not bound by it. The two other payment calls below work the same way.
         return AfterCheckout(app.Purchase(c.ctx, c.Int(0), c.Text(1), c.Int(2)));
       }},
      {"goPayPending", {A::Int}, kAwaited, seconds(30), OnError::Reject,
       [this, &app](const Call& c) { return AfterCheckout(app.PayPendingOrder(c.ctx, c.Int(0))); }},
      {"goResumeOrder", {A::Text, A::Int}, kAwaited, seconds(30), OnError::Reject,
       [this, &app](const Call& c) {
         return AfterCheckout(app.ResumeOrder(c.ctx, c.Text(0), c.Int(1)));
       }},
      {"goCheckOrder", {}, kTask, seconds(20), OnError::Ignore,
       [&app](const Call& c) -> base::Result<ordered_json> {
         app.CheckOrder(c.ctx);
         return ordered_json(nullptr);
       }},
      {"goCancelOrder", {A::Text}, kAwaited, seconds(20), OnError::Reject,
       [&app](const Call& c) { return Null(app.CancelOrder(c.ctx, c.Text(0))); }},
      {"goOrders", {}, kAwaited, seconds(20), OnError::Reject,
       [&app](const Call& c) -> base::Result<ordered_json> {
         auto orders = app.Orders(c.ctx);
         if (!orders) return base::Fail(orders.error());
         // With no orders the page gets an empty array.
         return ListOf(*orders);
       }},
      {"goTrafficHistory", {}, kAwaited, none, OnError::Ignore,
       [&app](const Call&) { return ListOf(app.TrafficHistory()); }},
      {"goClearTrafficHistory", {}, kAwaited, none, OnError::Ignore,
       [&app](const Call&) -> base::Result<ordered_json> {
         app.ClearTrafficHistory();
         return ordered_json(nullptr);
       }},
      {"goRedeemGiftCard", {A::Text}, kAwaited, seconds(45), OnError::Reject,
       [&app](const Call& c) -> base::Result<ordered_json> {
         auto text = app.RedeemGiftCard(c.ctx, c.Text(0));
         if (!text) return base::Fail(text.error());
         return ordered_json(*text);
       }},
      {"goSetRemoteDNS", {A::Bool}, kAwaited, kSetRemoteDNSLimit, OnError::Reject,
       [&app](const Call& c) { return Null(app.SetRemoteDNS(c.ctx, c.Bool(0))); }},
      {"goTestRemoteDNS", {}, kAwaited, kTestRemoteDNSLimit, OnError::Reject,
       [&app](const Call& c) -> base::Result<ordered_json> {
         auto ms = app.TestRemoteDNS(c.ctx);
         if (!ms) return base::Fail(ms.error());
         // The page receives a bare number, not an object.
         return ordered_json(*ms);
       }},
      {"goNodes", {A::Int}, Run::Now, none, OnError::Reject, nullptr,
       [this](const Call& c) { return Nodes(c.Int(0)); }},
  };
}

}  // namespace velquora::ui
