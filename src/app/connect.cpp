// Connect and disconnect: bring the core up, take the traffic over, prove it,
// and undo all of it on any failure, on Disconnect and when the core dies.
#include <chrono>

#include "app/connection.h"

#include "app/account.h"
#include "app/errors.h"
#include "app/internal.h"
#include "app/node_list.h"
#include "app/usage.h"
#include "base/trim.h"
#include "core/api.h"
#include "core/rewrite.h"
#include "core/supervisor.h"
#include "store/store.h"

namespace velquora::app {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kProxyBringUp = 25s;
constexpr base::Duration kTUNBringUp = 90s;
constexpr base::Duration kVerifyBudget = 15s;
constexpr base::Duration kTUNWait = 60s;
constexpr base::Duration kTUNPoll = 300ms;
constexpr base::Duration kTUNHintAfter = 2s;
constexpr base::Duration kRefreshLimit = 30s;
constexpr int kRefreshAttempts = 3;
// A switch made while connecting restarts the connect; bounded so that a
// user flipping switches cannot keep one connect going for ever.
constexpr int kMaxRestarts = 3;
constexpr base::Duration kConnectCheckLimit = 10s;

constexpr std::string_view kTUNMarker = "Start TUN listening error";
constexpr std::string_view kConfigRejectedPrefix = "core: 内核拒绝了这份配置: ";

base::Duration bringUpLimit(Mode mode) { return mode == Mode::TUN ? kTUNBringUp : kProxyBringUp; }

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

std::string trimTUNError(std::string_view line) {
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
std::string TUNFailureReasonOf(const std::vector<std::string>& recent_log) {
  for (auto it = recent_log.rbegin(); it != recent_log.rend(); ++it) {
    const std::string& line = *it;
    if (line.find(kTUNMarker) == std::string::npos) continue;
    if (TUNLineSaysLeftover(line)) {
      return "检测到上次残留的虚拟网卡尚未释放。请等待十几秒后重试；若反复出现，重启电脑可清除";
    }
    if (TUNLineSaysDenied(line)) return "创建虚拟网卡被拒绝，需要管理员权限。请在弹出授权时选择「是」";
    return "虚拟网卡未能启动：" + trimTUNError(line);
  }
  return "虚拟网卡未能启动。请确认已授予管理员权限，并关闭其它正在运行的代理软件";
}

// --- Attempts -----------------------------------------------------------------

std::shared_ptr<Connection::Attempt> Connection::beginAttempt(const base::Context& ctx) {
  auto a = std::make_shared<Attempt>(Attempt{base::Context::WithCancel(ctx), disconnects_.load()});
  std::lock_guard lock(attempts_mu_);
  attempts_.push_back(a);
  return a;
}

void Connection::endAttempt(const std::shared_ptr<Attempt>& a) {
  a->ctx->Cancel();
  std::lock_guard lock(attempts_mu_);
  attempts_.remove(a);
}

void Connection::cancelAttempts() {
  disconnects_++;
  std::list<std::shared_ptr<Attempt>> all;
  {
    std::lock_guard lock(attempts_mu_);
    all = attempts_;
  }
  // The waiting ones first: canceling the running one lets the next take
  // its turn at once.
  for (auto it = all.rbegin(); it != all.rend(); ++it) (*it)->ctx->Cancel();
}

size_t Connection::AttemptCount() const {
  std::lock_guard lock(attempts_mu_);
  return attempts_.size();
}

// --- Connect ------------------------------------------------------------------

base::Status Connection::Connect(const base::Context& ctx) {
  // The attempt exists before it waits for its turn, so a Disconnect made
  // meanwhile ends it as it would end a running one.
  auto attempt = beginAttempt(ctx);
  Finally done{[&] { endAttempt(attempt); }};
  std::lock_guard op(op_mu_);
  // Checked under the lock: a connect that got the lock before the flag was
  // raised is canceled by the Disconnect that follows BeginClosing.
  if (closing_) return base::Fail(base::Error("app: 程序正在退出，不再连接"));
  base::Status result;
  for (int attempt_no = 0;; ++attempt_no) {
    if (disconnects_ != attempt->disconnects) attempt->ctx->Cancel();
    if (auto err = attempt->ctx->Err(); err && base::Is(*err, base::Canceled())) {
      // Disconnected while waiting: nothing was started, nothing to report.
      return base::Fail(*err);
    }
    bool switched = false;
    result = connectLocked(*attempt->ctx, &switched);
    if (!switched || attempt_no + 1 >= kMaxRestarts) return result;
  }
}

base::Status Connection::connectLocked(const base::Context& ctx, bool* switched) {
  app::State st = hub_.Snapshot();
  if (st.Conn == ConnState::Connected) return base::Ok();
  if (st.Conn == ConnState::Connecting || st.Conn == ConnState::Disconnecting) {
    return base::Fail(base::Error("app: 正在切换连接状态，请稍候"));
  }
  const Deps& deps = hub_.deps;
  const logging::Logger& log = hub_.log;
  Applied applied{st.Mode, st.RemoteDNS, st.Routing, hub_.nodes->SelectionGeneration()};
  const Mode mode = applied.mode;

  auto whole = hub_.WithTimeout(ctx, bringUpLimit(mode) + kVerifyBudget);
  Finally clear{[&] { whole->Cancel(); }};

  if (Blocked(st.Access)) {
    if (auto s = ensureAccessForConnect(*whole); !s) return s;
  }

  auto profile = deps.Store->LoadSubscription();
  if (!profile) {
    hub_.state.Mutate([](app::State& s) {
      s.Conn = ConnState::Disconnected;
      s.ConnError = "还没有节点配置，请先刷新订阅";
    });
    return base::Fail(ErrNoProfile());
  }

  connect_gen_++;
  hub_.state.Mutate([](app::State& s) {
    s.Conn = ConnState::Connecting;
    s.ConnError.clear();
    s.ConnProgress.clear();
    s.Warning.clear();
    // A notice about the last connect's routing no longer holds.
    if (s.Degraded == kDegradedGlobal) s.Degraded.clear();
  });

  // Bring-up.
  base::Status up;
  bool timed_out = false;
  {
    auto bring = hub_.WithTimeout(*whole, bringUpLimit(mode));
    up = bringUp(*bring, profile->Content, mode, applied.remote_dns);
    timed_out = !up && (ended(*bring, base::DeadlineExceeded()) ||
                        base::Is(up.error(), base::DeadlineExceeded()));
    bring->Cancel();
  }
  if (!up) {
    rollback();
    std::string msg = connectErrorMessage(up.error(), *whole, timed_out);
    hub_.state.Mutate([&](app::State& s) {
      s.Conn = ConnState::Disconnected;
      s.ConnError = msg;
      s.ConnProgress.clear();
    });
    log.Warn("连接失败", {{"err", up.error()}});
    return up;
  }

  // Routing.
  applied.routing = hub_.Snapshot().Routing;
  if (auto r = applyRouting(*whole, applied.routing); !r) {
    log.Warn("应用分流方式失败，退回规则模式", {{"err", r.error()}});
    if (auto rule = deps.Control->SetMode(*whole, "rule"); !rule) {
      rollback();
      // Disconnected meanwhile: the failure is the interruption's, not one
      // to show.
      std::string msg = ended(*whole, base::Canceled()) ? "" : "无法设置分流方式，已断开以免流量意外直连";
      hub_.state.Mutate([&](app::State& s) {
        s.Conn = ConnState::Disconnected;
        s.ConnError = msg;
        s.ConnProgress.clear();
      });
      return base::Fail(base::Errorf("app: 设置分流方式失败: {}", rule.error()));
    }
    applied.routing = Routing::Rule;
    hub_.state.Mutate([](app::State& s) {
      s.Routing = Routing::Rule;
      s.Degraded = kDegradedGlobal;
    });
  }

  applied.selection = hub_.nodes->SelectionGeneration();
  hub_.nodes->ApplySelection(*whole);
  // What the check below goes through, when the automatic group routes it.
  const std::string checked_via = hub_.nodes->AutomaticChoice(*whole);

  if (auto v = verifyConnection(*whole); !v) {
    rollback();
    // Ran out of the whole connect's time (a slow elevation prompt, say):
    // that is not the node's fault.
    bool out_of_time = base::Is(v.error(), base::DeadlineExceeded()) &&
                       !base::Is(v.error(), ErrVerifyFailed());
    if (!out_of_time) noteVerifyFailure(v.error());
    std::string msg;
    if (out_of_time) {
      msg = "连接超时，请重试";
    } else if (!base::Is(v.error(), base::Canceled())) {
      msg = "已连上节点但网络不通（出口 IP 检测未通过），已自动断开。可换个节点再试";
    }
    hub_.state.Mutate([&](app::State& s) {
      s.Conn = ConnState::Disconnected;
      s.ConnError = msg;
      s.ConnProgress.clear();
      s.ExitIP.clear();
    });
    log.Warn("连接后 IP 检测未通过，已自动断开", {{"err", v.error()}});
    return v;
  }

  return settle(*whole, applied, switched, checked_via);
}

base::Status Connection::settle(const base::Context& ctx, Applied& applied, bool* switched,
                               const std::string& checked_via) {
  const logging::Logger& log = hub_.log;
  // A node chosen while the check ran is selected only now: the address the
  // check found is the previous node's.
  bool reselected = false;
  for (;;) {
    // The mode or remote DNS changed while this connect ran: what runs now
    // is not what the user chose, so traffic or names could leave the wrong
    // way. Start again with the new choice.
    const app::State now = hub_.Snapshot();
    if (now.Mode != applied.mode || now.RemoteDNS != applied.remote_dns) {
      log.Info("连接过程中接管方式或远程 DNS 已更改，按新设置重连",
               {{"mode", Text(now.Mode)}, {"remote_dns", now.RemoteDNS}});
      rollback();
      hub_.state.Mutate([](app::State& s) {
        s.Conn = ConnState::Disconnected;
        s.ConnProgress.clear();
        s.ExitIP.clear();
      });
      *switched = true;
      return base::Fail(base::Error("app: 连接设置已更改，正在重连"));
    }
    // Routing and node can be changed in the running core: bring it in line.
    if (now.Routing != applied.routing) {
      if (auto r = applyRouting(ctx, now.Routing); !r) {
        log.Warn("连接过程中更改的分流方式未能应用，按规则分流", {{"err", r.error()}});
        if (auto rule = hub_.deps.Control->SetMode(ctx, "rule"); !rule) {
          rollback();
          const bool canceled = ended(ctx, base::Canceled());
          hub_.state.Mutate([&](app::State& s) {
            s.Conn = ConnState::Disconnected;
            s.ConnError = canceled ? "" : "无法设置分流方式，已断开以免流量意外直连";
            s.ConnProgress.clear();
            s.ExitIP.clear();
          });
          return base::Fail(base::Errorf("app: 设置分流方式失败: {}", rule.error()));
        }
        hub_.state.Mutate([](app::State& s) {
          s.Routing = Routing::Rule;
          s.Degraded = kDegradedGlobal;
        });
        applied.routing = Routing::Rule;
        continue;
      }
      applied.routing = now.Routing;
      continue;
    }
    const uint64_t selection = hub_.nodes->SelectionGeneration();
    if (selection != applied.selection) {
      applied.selection = selection;
      hub_.nodes->ApplySelection(ctx);
      reselected = true;
      continue;
    }
    if (auto err = ctx.Err()) {
      rollback();
      const bool canceled = base::Is(*err, base::Canceled());
      hub_.state.Mutate([&](app::State& s) {
        s.Conn = ConnState::Disconnected;
        s.ConnError = canceled ? "" : "连接超时，请重试";
        s.ConnProgress.clear();
        s.ExitIP.clear();
      });
      return base::Fail(*err);
    }

    // "connected" only together with the switches it was made with: a
    // change that lands between the check above and here is seen here, and
    // one after it finds the state connected and applies itself.
    uint64_t number;
    {
      std::lock_guard lock(session_mu_);
      number = ++sessions_;
    }
    auto session = std::make_shared<ConnSession>(hub_.state, hub_.tasks.context(), number);
    bool published = false;
    hub_.state.Mutate([&](app::State& s) {
      if (s.Mode != applied.mode || s.RemoteDNS != applied.remote_dns ||
          s.Routing != applied.routing ||
          hub_.nodes->SelectionGeneration() != applied.selection) {
        return;
      }
      published = true;
      s.Conn = ConnState::Connected;
      s.ConnError.clear();
      s.ConnProgress.clear();
      s.VerifyFailures = 0;
      s.VerifyAlert = false;
    });
    if (!published) continue;
    {
      std::lock_guard lock(session_mu_);
      session_ = session;
    }
    hub_.usage->Start(session);
    log.Info("已连接", {{"mode", Text(applied.mode)}, {"routing", Text(applied.routing)}});
    if (applied.mode == Mode::Proxy && !ProxyVerifyCaveat().empty()) log.Info(ProxyVerifyCaveat());
    hub_.Spawn([this, session, checked_via](const base::Context&) { refreshAfterConnect(session, checked_via); });
    if (reselected) RecheckExitIP(session);
    return base::Ok();
  }
}

base::Status Connection::ensureAccessForConnect(const base::Context& ctx) {
  hub_.state.Mutate([](app::State& s) {
    s.Conn = ConnState::Connecting;
    s.ConnError.clear();
    s.ConnProgress = "正在核对账号状态";
  });
  auto account = hub_.account->Current();
  if (account) {
    auto limited = hub_.WithTimeout(ctx, kConnectCheckLimit);
    if (auto r = hub_.account->RefreshUsage(*account, *limited); !r) {
      hub_.log.Warn("核对账号状态失败，按已知状态处理", {{"err", r.error()}});
    }
  } else {
    hub_.log.Warn("核对账号状态失败，按已知状态处理", {{"err", base::Error("app: 尚未登录")}});
  }
  const Access a = hub_.Snapshot().Access;
  if (Blocked(a)) {
    hub_.state.Mutate([](app::State& s) {
      s.Conn = ConnState::Disconnected;
      s.ConnProgress.clear();
      s.AccessPrompt++;
    });
    hub_.log.Info("账号不可用，未连接", {{"access", Text(a)}});
    return base::Fail(base::Errorf("{}: {}", ErrAccountUnavailable(), Message(a)));
  }
  if (account && !hub_.deps.Store->LoadSubscription()) {
    setConnProgress("正在获取节点配置");
    if (auto r = hub_.account->FetchConfigAfterRenewal(*account, ctx); !r) {
      hub_.log.Warn("续费后获取节点配置失败", {{"err", r.error()}});
    }
  }
  hub_.state.Mutate([](app::State& s) {
    s.Conn = ConnState::Disconnected;
    s.ConnProgress.clear();
  });
  return base::Ok();
}

// --- Disconnect -----------------------------------------------------------------

void Connection::Disconnect() {
  cancelAttempts();
  std::lock_guard op(op_mu_);
  disconnectLocked();
}

void Connection::disconnectLocked() {
  if (hub_.Snapshot().Conn == ConnState::Disconnected && !hub_.deps.Core->Running() &&
      !hub_.deps.Proxy->Active()) {
    return;
  }
  hub_.state.Mutate([](app::State& s) { s.Conn = ConnState::Disconnecting; });
  rollback();
  auto offline = hub_.nodes->OfflineGroup();
  hub_.state.Mutate([&](app::State& s) {
    s.Conn = ConnState::Disconnected;
    s.ExitIP.clear();
    s.Warning.clear();
    s.Group = offline;
  });
  hub_.log.Info("已断开");
}

void Connection::rollback() {
  endSession();
  // What was wrong with the connection ends with it.
  hub_.state.Mutate([](app::State& s) { s.Warning.clear(); });
  if (auto s = hub_.deps.Proxy->Disable(); !s) {
    hub_.log.Error("恢复系统代理失败，用户可能无法上网", {{"err", s.error()}});
  }
  hub_.deps.Core->Stop();
  hub_.deps.Control->Clear();
}

void Connection::endSession() {
  std::shared_ptr<ConnSession> session;
  {
    std::lock_guard lock(session_mu_);
    session = std::exchange(session_, nullptr);
  }
  if (!session) return;
  session->End();
  hub_.usage->Finish(*session);
}

std::shared_ptr<ConnSession> Connection::Current() const {
  std::lock_guard lock(session_mu_);
  return session_;
}

void Connection::HandleCoreGone(const std::shared_ptr<ConnSession>& session) {
  // Taken directly rather than through Disconnect: canceling a connect that
  // runs now (a mode switch's reconnect) would be wrong, and under op_mu_ the
  // session cannot change while it is checked.
  std::lock_guard op(op_mu_);
  if (Current() != session || session->Ended()) return;
  disconnectLocked();
  hub_.state.Mutate([](app::State& s) { s.ConnError = "内核意外退出，已自动断开。请重新连接"; });
}

base::Status Connection::bringUp(const base::Context& ctx, std::string_view profile, Mode mode,
                          bool remote_dns) {
  core::StartOptions opts;
  opts.DNSRelay = coreDNSRelay(remote_dns);
  if (mode == Mode::TUN) opts.TUN = core::DefaultTUNOptions();
  if (opts.DNSRelay) hub_.log.Info("本次连接启用远程 DNS", {{"relay", opts.DNSRelay->Server}});
  if (auto s = hub_.deps.Core->Start(ctx, profile, opts); !s) return s;
  auto [port, secret] = hub_.deps.Core->Endpoint();
  hub_.deps.Control->SetEndpoint(port, secret);
  if (auto c = hub_.deps.Control->Configs(ctx); !c) {
    return base::Fail(base::Errorf("内核已启动但控制接口不可用: {}", c.error()));
  }
  if (mode == Mode::TUN) return waitTUNReady(ctx);
  return hub_.deps.Proxy->Enable(hub_.deps.Core->MixedPort());
}

base::Status Connection::waitTUNReady(const base::Context& ctx) {
  const base::TimePoint start = hub_.clock.Now();
  const base::TimePoint deadline = start + kTUNWait;
  bool hinted = false;
  for (;;) {
    auto c = hub_.deps.Control->Configs(ctx);
    if (c && c->TUN.Enable) {
      setConnProgress("");
      return base::Ok();
    }
    if (!c) hub_.log.Debug("等待虚拟网卡时读配置失败", {{"err", c.error()}});
    if (!hinted && hub_.clock.Now() - start > kTUNHintAfter) {
      setConnProgress(TUNSlowHint());
      hinted = true;
    }
    if (hub_.clock.Now() >= deadline) {
      setConnProgress("");
      return base::Fail(base::Error(TUNFailureReasonOf(hub_.deps.Core->RecentLog())));
    }
    if (!base::Sleep(hub_.clock, ctx, kTUNPoll)) {
      setConnProgress("");
      return base::Fail(*ctx.Err());
    }
  }
}


void Connection::refreshAfterConnect(const std::shared_ptr<ConnSession>& session,
                                     const std::string& checked_via) {
  auto ctx = hub_.WithTimeout(*session->Context(), kRefreshLimit);
  for (int attempt = 1; attempt <= kRefreshAttempts; ++attempt) {
    auto g = hub_.deps.Control->MainGroup(*ctx);
    if (g) {
      auto view = GroupViewOf(*g ? &**g : nullptr);
      // The list and its cache belong to the session that asked.
      const bool applied = session->Apply([&] {
        hub_.nodes->ReconcileNodes(view);
        hub_.state.Mutate([&](app::State& s) { s.Group = view; });
        hub_.nodes->CacheNodes(view);
      });
      // The automatic group moved after the connect's check looked the
      // address up through the node it used then.
      if (applied && view && !checked_via.empty() && !view->AutoNow.empty() &&
          view->AutoNow != checked_via && view->Now == view->AutoName()) {
        hub_.log.Info("自动选择在连接检测之后换了节点，重新查询出口 IP",
                      {{"from", checked_via}, {"to", view->AutoNow}});
        RecheckExitIP(session);
      }
      return;
    }
    hub_.log.Warn("读取节点列表失败", {{"attempt", attempt}, {"err", g.error()}});
    if (!base::Sleep(hub_.clock, *ctx, std::chrono::seconds(1))) return;
  }
}

}  // namespace velquora::app
