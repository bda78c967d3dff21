// Connection verification and the exit address shown in the page.
#include <chrono>

#include "app/app.h"
#include "base/trim.h"
#include "netcheck/prober.h"

namespace velquora::app {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kVerifyLimit = 15s;
constexpr base::Duration kVerifyRetry = 1s;
// Another probe is not started with less than this left. If every probe fails at once, they run at
// 0 s, 1 s and so on up to 13 s, where the 2 s left end the check.
constexpr base::Duration kVerifyMinLeft = 3s;

}  // namespace

// Probes through the core's mixed port until an exit address comes back that is not blank and
// differs from the direct one. The last failed probe's reason is wrapped into the error returned.
base::Status App::verifyConnection(const base::Context& ctx) {
  setConnProgress("正在检测出口 IP");
  const base::TimePoint deadline = clock_->Now() + kVerifyLimit;
  // When the whole connect ends first, running out of time is the
  // connect's time-out, not a failed check of the node.
  const bool connect_ends_first = ctx.Deadline() && *ctx.Deadline() <= deadline;
  auto vctx = base::Context::WithDeadline(ctx, deadline, *clock_);
  // Empty while no direct address has been recorded; the comparison is then skipped and any
  // non-blank address passes.
  const std::string direct = directIP();

  for (;;) {
    std::optional<base::Error> reason;
    auto r = deps_.Prober->Probe(*vctx, deps_.Core->MixedPort());
    if (!r) {
      reason = r.error();
    } else if (base::IsBlank(r->IP)) {
      reason = base::Error("没有拿到出口 IP");
    } else if (!direct.empty() && base::TrimSpace(r->IP) == direct) {
      reason = base::Error("出口 IP 和未连接时一样，流量没有走节点");
    } else {
      std::string shown = r->Display();
      mutate([&](app::State& s) {
        s.ExitIP = shown;
        s.ConnProgress.clear();
      });
      return base::Ok();
    }

    // Cancellation is tested before the time limits so that it keeps its own error, which
    // noteVerifyFailure does not count.
    if (auto err = ctx.Err(); err && base::Is(*err, base::Canceled())) return base::Fail(*err);
    if (vctx->Done() || deadline - clock_->Now() < kVerifyMinLeft) {
      auto err = ctx.Err();
      if (connect_ends_first || (err && base::Is(*err, base::DeadlineExceeded()))) {
        return base::Fail(base::Errorf("{}: {}", base::DeadlineExceeded(), *reason));
      }
      return base::Fail(base::Errorf("{}: {}", ErrVerifyFailed(), *reason));
    }
    base::Sleep(*clock_, *vctx, kVerifyRetry);
  }
}

// Counts failures across connects and raises the alert from the third one on. The switch to
// automatic choice is tried on every counted failure.
void App::noteVerifyFailure(const base::Error& err) {
  if (base::Is(err, base::Canceled())) return;
  if (std::string name = fallBackToAuto(); !name.empty()) {
    log_.Info("节点连不通，下次连接改用自动选择", {{"auto", name}});
  }
  mutate([](app::State& s) {
    s.VerifyFailures++;
    if (s.VerifyFailures > 2) s.VerifyAlert = true;
  });
}

// Port 0 stands for a direct lookup. The probe can take a while, so its outcome, good or bad,
// touches ExitIP only if being connected still matches the kind of lookup made: a proxied answer
// that arrives after a disconnect is dropped.
void App::RefreshExitIP(const base::Context& ctx) {
  const app::State before = State();
  // Compared again after the lookup: a changed value rules the answer out as the direct address
  // even if the state reads Disconnected at both ends.
  const uint64_t gen = connect_gen_;
  const bool connected = before.Conn == ConnState::Connected;
  const int port = connected ? deps_.Core->MixedPort() : 0;
  // A direct lookup leaves through the core's adapter when one comes up
  // meanwhile; only a lookup with no core at either end names the direct
  // address.
  const bool quiet_before = before.Conn == ConnState::Disconnected && !deps_.Core->Running();

  auto r = deps_.Prober->Probe(ctx, port);
  if (!r) {
    log_.Warn("查询出口 IP 失败", {{"err", r.error()}});
    mutate([&](app::State& s) {
      if ((s.Conn == ConnState::Connected) == (port > 0)) s.ExitIP.clear();
    });
    return;
  }
  if (port == 0) {
    const bool quiet_after = State().Conn == ConnState::Disconnected && !deps_.Core->Running() &&
                             connect_gen_ == gen;
    if (quiet_before && quiet_after) {
      setDirectIP(base::TrimSpaceCopy(r->IP));
    } else {
      log_.Debug("查询期间连接状态有变，不记作直连出口");
    }
  }
  std::string shown = r->Display();
  mutate([&](app::State& s) {
    if ((s.Conn == ConnState::Connected) == (port > 0)) s.ExitIP = shown;
  });
}

// The copy is made while the lock is held, so the caller's string is unaffected by a later
// setDirectIP.
std::string App::directIP() const {
  std::shared_lock lock(session_mu_);
  return last_direct_ip_;
}

void App::setDirectIP(std::string ip) {
  std::unique_lock lock(session_mu_);
  last_direct_ip_ = std::move(ip);
}

}  // namespace velquora::app
