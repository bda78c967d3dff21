// Connect and disconnect: bring the core up, take the traffic over, prove it,
// and undo all of it on any failure, on Disconnect and when the core dies.
#include <chrono>

#include "app/app.h"
#include "app/internal.h"
#include "base/trim.h"
#include "core/api.h"
#include "core/supervisor.h"
#include "store/store.h"

namespace velquora::app {

namespace {

using namespace std::chrono_literals;

// The 60s wait for the TUN adapter runs inside the 90s bring-up, which leaves 30s for the steps
// before it. If those take longer, the bring-up's context ends the wait first.
constexpr base::Duration kProxyBringUp = 25s;
constexpr base::Duration kTunBringUp = 90s;
constexpr base::Duration kVerifyBudget = 15s;
constexpr base::Duration kTunWait = 60s;
constexpr base::Duration kTunPoll = 300ms;
constexpr base::Duration kTunHintAfter = 2s;
constexpr base::Duration kRefreshLimit = 30s;
constexpr int kRefreshAttempts = 3;
// A switch made while connecting restarts the connect; bounded so that a
// user flipping switches cannot keep one connect going for ever.
constexpr int kMaxRestarts = 3;

constexpr std::string_view kTunMarker = "Start TUN listening error";
constexpr std::string_view kConfigRejectedPrefix = "core: 内核拒绝了这份配置: ";

base::Duration bringUpLimit(Mode mode) { return mode == Mode::TUN ? kTunBringUp : kProxyBringUp; }

template <typename F>
struct Finally {
  // Runs on every way out of the scope, early returns included. It runs in a destructor, so f must
  // not throw.
  F f;
  ~Finally() { f(); }
};
template <typename F>
Finally(F) -> Finally<F>;

// Tells why ctx ended, not just whether it did; false while it is still live.
bool ended(const base::Context& ctx, const base::Error& which) {
  auto err = ctx.Err();
  return err && base::Is(*err, which);
}

// Strips the prefix only when a reason follows it; other text comes back whole.
std::string trimCorePrefix(const std::string& text) {
  if (text.size() > kConfigRejectedPrefix.size() && text.starts_with(kConfigRejectedPrefix)) {
    return text.substr(kConfigRejectedPrefix.size());
  }
  return text;
}

// Turns a failed bring-up into the text shown to the user. timed_out is passed in because the
// bring-up has its own limit, which can run out while whole is still live.
std::string connectErrorMessage(const base::Error& err, const base::Context& whole, bool timed_out) {
  // The user disconnected: whatever the interrupted step made of it (a core
  // test killed half-way reads like a refused profile), there is nothing to
  // report.
  if (ended(whole, base::Canceled())) return "";
  if (base::Is(err, core::ErrConfigRejected())) {
    return "节点配置无法加载：" + trimCorePrefix(err.text()) + "。请刷新订阅后重试";
  }
  if (base::Is(err, core::ErrElevationCanceled())) return "已取消管理员授权，虚拟网卡模式需要它才能工作";
  if (base::Is(err, core::ErrElevationUnavailable())) return std::string(ElevationUnavailableText());
  if (timed_out || ended(whole, base::DeadlineExceeded())) return "连接超时，请重试";
  return "连接失败：" + err.text();
}

// Keeps what follows the marker, without the quotes of a quoted log field: msg="Start TUN
// listening error: access denied" gives access denied. A line without the marker is returned as it
// is.
std::string trimTunError(std::string_view line) {
  constexpr std::string_view marker = "Start TUN listening error: ";
  auto at = line.find(marker);
  if (at == std::string_view::npos) return std::string(line);
  std::string_view rest = base::TrimSpace(line.substr(at + marker.size()));
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  return std::string(rest);
}

}  // namespace

// Exposed for the adapter failure table.
std::string TunFailureReasonOf(const std::vector<std::string>& recent_log) {
  // Read from the newest line back, so the latest failure is explained and not one left in the log
  // by an earlier try.
  for (auto it = recent_log.rbegin(); it != recent_log.rend(); ++it) {
    const std::string& line = *it;
    if (line.find(kTunMarker) == std::string::npos) continue;
    if (TunLineSaysLeftover(line)) {
      return "检测到上次残留的虚拟网卡尚未释放。请等待十几秒后重试；若反复出现，重启电脑可清除";
    }
    if (TunLineSaysDenied(line)) return "创建虚拟网卡被拒绝，需要管理员权限。请在弹出授权时选择「是」";
    return "虚拟网卡未能启动：" + trimTunError(line);
  }
  return "虚拟网卡未能启动。请确认已授予管理员权限，并关闭其它正在运行的代理软件";
}

base::Status App::Connect(const base::Context& ctx) {
  std::lock_guard op(op_mu_);
  // Checked under the lock: a connect that got the lock before the flag was
  // raised is cancelled by the Disconnect that follows BeginClosing.
  if (closing_) return base::Fail(base::Error("app: 程序正在退出，不再连接"));
  base::Status result;
  for (int attempt = 0;; ++attempt) {
    bool switched = false;
    result = connectLocked(ctx, &switched);
    // With a limit of 3, attempts 0, 1 and 2 may run; the third result is returned even if the
    // settings changed again.
    if (!switched || attempt + 1 >= kMaxRestarts) return result;
  }
}

// The caller holds op_mu_. Each failure after bring-up has begun is rolled back before
// Disconnected is published, so listeners don't see that state while the core still carries
// traffic. *switched is set only when the caller should run this again.
base::Status App::connectLocked(const base::Context& ctx, bool* switched) {
  app::State st = State();
  if (st.Conn == ConnState::Connected) return base::Ok();
  if (st.Conn == ConnState::Connecting || st.Conn == ConnState::Disconnecting) {
    return base::Fail(base::Error("app: 正在切换连接状态，请稍候"));
  }
  // Fixed here for the whole attempt and compared with the live state at the end.
  const Mode mode = st.Mode;
  const bool remote_dns = st.RemoteDNS;

  // Covers the access check, bring-up and verification together: 25 + 15 = 40s in proxy mode, 90 +
  // 15 = 105s with TUN.
  auto whole = withTimeout(ctx, bringUpLimit(mode) + kVerifyBudget);
  {
    std::lock_guard lock(conn_mu_);
    // Set before the first slow step, so Disconnect can interrupt that one too. The lambda shares
    // ownership of whole, so a copy taken by cancelConnect stays usable after this function has
    // returned.
    conn_cancel_ = [whole] { whole->Cancel(); };
  }
  Finally clear{[&] {
    whole->Cancel();
    std::lock_guard lock(conn_mu_);
    conn_cancel_ = nullptr;
  }};

  if (Blocked(st.Access)) {
    if (auto s = ensureAccessForConnect(*whole); !s) return s;
  }

  auto profile = deps_.Store->LoadSubscription();
  if (!profile) {
    mutate([](app::State& s) {
      s.Conn = ConnState::Disconnected;
      s.ConnError = "还没有节点配置，请先刷新订阅";
    });
    return base::Fail(ErrNoProfile());
  }

  connect_gen_++;
  mutate([](app::State& s) {
    s.Conn = ConnState::Connecting;
    s.ConnError.clear();
    s.ConnProgress.clear();
    // A notice about the last connect's routing no longer holds.
    if (s.Degraded == kDegradedGlobal) s.Degraded.clear();
  });

  // Bring-up.
  base::Status up;
  bool timed_out = false;
  {
    auto bring = withTimeout(*whole, bringUpLimit(mode));
    up = bringUp(*bring, profile->Content, mode, remote_dns);
    // Worked out before bring is cancelled below, while its Err can still only mean a deadline or
    // a cancel from outside. The second test catches a step that hit a deadline of its own.
    timed_out = !up && (ended(*bring, base::DeadlineExceeded()) ||
                        base::Is(up.error(), base::DeadlineExceeded()));
    bring->Cancel();
  }
  if (!up) {
    rollback();
    std::string msg = connectErrorMessage(up.error(), *whole, timed_out);
    mutate([&](app::State& s) {
      s.Conn = ConnState::Disconnected;
      s.ConnError = msg;
      s.ConnProgress.clear();
    });
    log_.Warn("连接失败", {{"err", up.error()}});
    return up;
  }

  // Routing.
  if (auto r = applyRouting(*whole, State().Routing); !r) {
    log_.Warn("应用分流方式失败，退回规则模式", {{"err", r.error()}});
    if (auto rule = deps_.Control->SetMode(*whole, "rule"); !rule) {
      rollback();
      mutate([](app::State& s) {
        s.Conn = ConnState::Disconnected;
        s.ConnError = "无法设置分流方式，已断开以免流量意外直连";
        s.ConnProgress.clear();
      });
      return base::Fail(base::Errorf("app: 设置分流方式失败: {}", rule.error()));
    }
    mutate([](app::State& s) {
      s.Routing = Routing::Rule;
      s.Degraded = kDegradedGlobal;
    });
  }

  applySelection(*whole);

  if (auto v = verifyConnection(*whole); !v) {
    rollback();
    // Ran out of the whole connect's time (a slow elevation prompt, say):
    // that is not the node's fault.
    bool out_of_time = base::Is(v.error(), base::DeadlineExceeded()) &&
                       !base::Is(v.error(), ErrVerifyFailed());
    // An error that carries both a deadline and ErrVerifyFailed still counts as a failed
    // verification; only a deadline without it is exempt.
    if (!out_of_time) noteVerifyFailure(v.error());
    // Stays empty after a cancel, so a user who disconnects midway sees no error.
    std::string msg;
    if (out_of_time) {
      msg = "连接超时，请重试";
    } else if (!base::Is(v.error(), base::Canceled())) {
      msg = "已连上节点但网络不通（出口 IP 检测未通过），已自动断开。可换个节点再试";
    }
    mutate([&](app::State& s) {
      s.Conn = ConnState::Disconnected;
      s.ConnError = msg;
      s.ConnProgress.clear();
      s.ExitIP.clear();
    });
    log_.Warn("连接后 IP 检测未通过，已自动断开", {{"err", v.error()}});
    return v;
  }

  // The mode or remote DNS changed while this connect ran: what runs now is
  // not what the user chose, so traffic or names could leave the wrong way.
  // Start again with the new choice.
  app::State now = State();
  if (now.Mode != mode || now.RemoteDNS != remote_dns) {
    log_.Info("连接过程中接管方式或远程 DNS 已更改，按新设置重连",
              {{"mode", Text(now.Mode)}, {"remote_dns", now.RemoteDNS}});
    rollback();
    mutate([](app::State& s) {
      s.Conn = ConnState::Disconnected;
      s.ConnProgress.clear();
      s.ExitIP.clear();
    });
    *switched = true;
    return base::Fail(base::Error("app: 连接设置已更改，正在重连"));
  }

  mutate([](app::State& s) {
    s.Conn = ConnState::Connected;
    s.ConnError.clear();
    s.ConnProgress.clear();
    s.VerifyFailures = 0;
    s.VerifyAlert = false;
  });
  startUsage(newSessionContext());
  log_.Info("已连接", {{"mode", Text(mode)}, {"routing", Text(State().Routing)}});
  if (mode == Mode::Proxy && !ProxyVerifyCaveat().empty()) log_.Info(ProxyVerifyCaveat());
  // Runs in the background so that Connect need not wait for the node list. Its context is the
  // task group's, so Close ends it.
  spawn([this](const base::Context& group) { refreshAfterConnect(group); });
  return base::Ok();
}

// Takes no lock: op_mu_ may be held by a running connect for as long as that connect lasts.
void App::BeginClosing() { closing_ = true; }

void App::Disconnect() {
  // Must come before taking op_mu_, which a running Connect holds throughout. The other way round,
  // Disconnect would wait for that connect to finish by itself.
  cancelConnect();
  std::lock_guard op(op_mu_);
  disconnectLocked();
}

void App::disconnectLocked() {
  // All three are checked, since a state of Disconnected alone does not prove that the core has
  // stopped and the proxy is off.
  if (State().Conn == ConnState::Disconnected && !deps_.Core->Running() && !deps_.Proxy->Active()) {
    return;
  }
  mutate([](app::State& s) { s.Conn = ConnState::Disconnecting; });
  rollback();
  // Prepared outside mutate, whose change runs under the state lock and must not call out.
  auto offline = offlineGroup();
  mutate([&](app::State& s) {
    s.Conn = ConnState::Disconnected;
    s.ExitIP.clear();
    s.Group = offline;
  });
  log_.Info("已断开");
}

// Also used after a partial bring-up, so each step must cope with something that never started.
// The session ends first, so a late signal about the stopping core is ignored. The system proxy is
// restored before the core stops, or programs would be sent to a closed port; if restoring fails,
// the rest still runs.
void App::rollback() {
  endSession();
  if (auto s = deps_.Proxy->Disable(); !s) {
    log_.Error("恢复系统代理失败，用户可能无法上网", {{"err", s.error()}});
  }
  deps_.Core->Stop();
  deps_.Control->Clear();
}

void App::cancelConnect() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(conn_mu_);
    cancel = conn_cancel_;
  }
  if (cancel) cancel();
}

void App::handleCoreGone(const base::ContextPtr& session) {
  // Taken directly rather than through Disconnect: cancelling a connect that
  // runs now (a mode switch's reconnect) would be wrong, and under op_mu_ the
  // session cannot change while it is checked.
  std::lock_guard op(op_mu_);
  // A late signal fails this test: after a disconnect the stored context is null, and after a
  // reconnect it is a different one.
  if (!sessionIsCurrent(session)) return;
  disconnectLocked();
  // disconnectLocked leaves ConnError alone, so the reason goes out as one more snapshot after
  // Disconnected.
  mutate([](app::State& s) { s.ConnError = "内核意外退出，已自动断开。请重新连接"; });
}

base::ContextPtr App::newSessionContext() {
  // A child of the task group's context, so Close ends the session even without a Disconnect.
  auto ctx = base::Context::WithCancel(tasks_.context());
  base::ContextPtr previous;
  {
    std::lock_guard lock(sess_.mu);
    previous = std::exchange(sess_.ctx, ctx);
  }
  if (previous) previous->Cancel();
  return ctx;
}

void App::endSession() {
  base::ContextPtr ctx;
  {
    std::lock_guard lock(sess_.mu);
    // Taken out before it is cancelled, so a watcher woken by the cancel no longer finds itself
    // current. It is null when a connect failed before its session began.
    ctx = std::exchange(sess_.ctx, nullptr);
  }
  if (ctx) ctx->Cancel();
  finishUsage();
}

bool App::sessionIsCurrent(const base::ContextPtr& session) {
  std::lock_guard lock(sess_.mu);
  // session must not be null. Done covers a session ended through the task group, which leaves the
  // stored pointer in place.
  return sess_.ctx == session && !session->Done();
}

// Starts the core, points the control client at it, and redirects traffic only once the control
// interface has answered. It undoes nothing on failure; connectLocked calls rollback for that.
base::Status App::bringUp(const base::Context& ctx, std::string_view profile, Mode mode,
                          bool remote_dns) {
  core::StartOptions opts;
  opts.DNSRelay = coreDNSRelay(remote_dns);
  if (mode == Mode::TUN) opts.TUN = core::DefaultTUNOptions();
  if (opts.DNSRelay) log_.Info("本次连接启用远程 DNS", {{"relay", opts.DNSRelay->Server}});
  if (auto s = deps_.Core->Start(ctx, profile, opts); !s) return s;
  auto [port, secret] = deps_.Core->Endpoint();
  deps_.Control->SetEndpoint(port, secret);
  if (auto c = deps_.Control->Configs(ctx); !c) {
    return base::Fail(base::Errorf("内核已启动但控制接口不可用: {}", c.error()));
  }
  if (mode == Mode::TUN) return waitTunReady(ctx);
  return deps_.Proxy->Enable(deps_.Core->MixedPort());
}

base::Status App::waitTunReady(const base::Context& ctx) {
  const base::TimePoint start = clock_->Now();
  const base::TimePoint deadline = start + kTunWait;
  bool hinted = false;
  for (;;) {
    // Read before the deadline is tested, so at least one read takes place. A failed read is not
    // fatal and is tried again on the next round.
    auto c = deps_.Control->Configs(ctx);
    if (c && c->TUN.Enable) {
      setConnProgress("");
      return base::Ok();
    }
    if (!c) log_.Debug("等待虚拟网卡时读配置失败", {{"err", c.error()}});
    // The flag keeps the hint from being published every 300ms. If reads took no time, it would
    // appear after seven sleeps, at 2.1s.
    if (!hinted && clock_->Now() - start > kTunHintAfter) {
      setConnProgress(TunSlowHint());
      hinted = true;
    }
    if (clock_->Now() >= deadline) {
      setConnProgress("");
      return base::Fail(base::Error(tunFailureReason()));
    }
    if (!base::Sleep(*clock_, ctx, kTunPoll)) {
      setConnProgress("");
      // Relies on Sleep returning false only once ctx has ended, so that Err holds a reason.
      return base::Fail(*ctx.Err());
    }
  }
}

std::string App::tunFailureReason() { return TunFailureReasonOf(deps_.Core->RecentLog()); }

// Tries up to three times, a second apart and within 30s overall. Failures are only logged: the
// connection stays up and Group keeps its earlier value.
void App::refreshAfterConnect(const base::Context& group) {
  auto ctx = withTimeout(group, kRefreshLimit);
  for (int attempt = 1; attempt <= kRefreshAttempts; ++attempt) {
    auto g = deps_.Control->MainGroup(*ctx);
    if (g) {
      // An answer without a group is passed on as null, not retried.
      auto view = GroupViewOf(*g ? &**g : nullptr);
      reconcileNodes(view);
      mutate([&](app::State& s) { s.Group = view; });
      cacheNodes(view);
      return;
    }
    log_.Warn("读取节点列表失败", {{"attempt", attempt}, {"err", g.error()}});
    if (!base::Sleep(*clock_, *ctx, std::chrono::seconds(1))) return;
  }
}

}  // namespace velquora::app
