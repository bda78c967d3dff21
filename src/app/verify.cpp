// Connection verification and the exit address shown in the page.
#include <chrono>

#include "app/connection.h"

#include "app/account.h"
#include "app/errors.h"
#include "app/node_list.h"
#include "base/trim.h"
#include "netcheck/prober.h"

namespace velquora::app {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kVerifyLimit = 15s;
constexpr base::Duration kVerifyRetry = 1s;
constexpr base::Duration kVerifyMinLeft = 3s;
constexpr base::Duration kRecheckLimit = 30s;

constexpr std::string_view kWarnExitCheck = "出口 IP 检测未通过，当前节点可能上不了网。可换个节点再试";

}  // namespace

base::Status Connection::verifyConnection(const base::Context& ctx) {
  setConnProgress("正在检测出口 IP");
  const base::TimePoint deadline = hub_.clock.Now() + kVerifyLimit;
  // When the whole connect ends first, running out of time is the
  // connect's time-out, not a failed check of the node.
  const bool connect_ends_first = ctx.Deadline() && *ctx.Deadline() <= deadline;
  auto vctx = base::Context::WithDeadline(ctx, deadline, hub_.clock);
  const std::string direct = directIP();

  for (;;) {
    std::optional<base::Error> reason;
    auto r = hub_.deps.Prober->Probe(*vctx, hub_.deps.Core->MixedPort());
    if (!r) {
      reason = r.error();
    } else if (base::IsBlank(r->IP)) {
      reason = base::Error("没有拿到出口 IP");
    } else if (!direct.empty() && base::TrimSpace(r->IP) == direct) {
      reason = base::Error("出口 IP 和未连接时一样，流量没有走节点");
    } else {
      std::string shown = r->Display();
      hub_.state.Mutate([&](app::State& s) {
        s.ExitIP = shown;
        s.ConnProgress.clear();
      });
      return base::Ok();
    }

    if (auto err = ctx.Err(); err && base::Is(*err, base::Canceled())) return base::Fail(*err);
    if (vctx->Done() || deadline - hub_.clock.Now() < kVerifyMinLeft) {
      auto err = ctx.Err();
      if (connect_ends_first || (err && base::Is(*err, base::DeadlineExceeded()))) {
        return base::Fail(base::Errorf("{}: {}", base::DeadlineExceeded(), *reason));
      }
      return base::Fail(base::Errorf("{}: {}", ErrVerifyFailed(), *reason));
    }
    base::Sleep(hub_.clock, *vctx, kVerifyRetry);
  }
}

void Connection::noteVerifyFailure(const base::Error& err) {
  if (base::Is(err, base::Canceled())) return;
  if (std::string name = hub_.nodes->FallBackToAuto(); !name.empty()) {
    hub_.log.Info("节点连不通，下次连接改用自动选择", {{"auto", name}});
  }
  hub_.state.Mutate([](app::State& s) {
    s.VerifyFailures++;
    if (s.VerifyFailures > 2) s.VerifyAlert = true;
  });
}

void Connection::RefreshExitIP(const base::Context& ctx) {
  std::shared_ptr<ExitLookup> running;
  auto mine = std::make_shared<ExitLookup>();
  {
    std::lock_guard lock(ip_mu_);
    if (exit_lookup_) {
      running = exit_lookup_;
    } else {
      claimLookup(mine);
    }
  }
  if (running) {
    // Joins the lookup under way: its answer is the one shown.
    joinLookup(ctx, running);
    return;
  }
  lookUpExitIP(ctx, nullptr);
  finishLookup(mine);
}

void Connection::RecheckExitIP(const std::shared_ptr<ConnSession>& session) {
  {
    std::lock_guard lock(ip_mu_);
    if (recheck_for_ == session) return;
    recheck_for_ = session;
  }
  const bool started = hub_.Spawn([this, session](const base::Context&) {
    recheck(*hub_.WithTimeout(*session->Context(), kRecheckLimit), session);
  });
  if (!started) dropRecheck(session);
}

void Connection::recheck(const base::Context& ctx, const std::shared_ptr<ConnSession>& session) {
  // A lookup under way may have left through the node used before: this
  // one starts after it. Until it starts, later changes are its own.
  auto mine = std::make_shared<ExitLookup>();
  for (;;) {
    if (ctx.Done()) {
      dropRecheck(session);
      return;
    }
    std::shared_ptr<ExitLookup> running;
    {
      std::lock_guard lock(ip_mu_);
      if (exit_lookup_) {
        running = exit_lookup_;
      } else {
        if (recheck_for_ == session) recheck_for_.reset();
        claimLookup(mine);
      }
    }
    if (!running) break;
    joinLookup(ctx, running);
  }
  lookUpExitIP(ctx, session);
  finishLookup(mine);
}

void Connection::dropRecheck(const std::shared_ptr<ConnSession>& session) {
  std::lock_guard lock(ip_mu_);
  if (recheck_for_ == session) recheck_for_.reset();
}

void Connection::claimLookup(const std::shared_ptr<ExitLookup>& mine) {
  exit_lookup_ = mine;
  hub_.state.Mutate([](app::State& s) { s.ExitIPChecking = true; });
}

void Connection::joinLookup(const base::Context& ctx, const std::shared_ptr<ExitLookup>& running) {
  base::ScopedDoneCallback wake(ctx, [&] {
    std::lock_guard l(running->mu);
    running->cv.notify_all();
  });
  std::unique_lock lock(running->mu);
  exit_waiters_++;
  running->cv.wait(lock, [&] { return running->done || ctx.Done(); });
  exit_waiters_--;
}

void Connection::finishLookup(const std::shared_ptr<ExitLookup>& mine) {
  {
    std::lock_guard lock(ip_mu_);
    exit_lookup_.reset();
    hub_.state.Mutate([](app::State& s) { s.ExitIPChecking = false; });
  }
  {
    std::lock_guard lock(mine->mu);
    mine->done = true;
  }
  mine->cv.notify_all();
}

void Connection::lookUpExitIP(const base::Context& ctx, const std::shared_ptr<ConnSession>& only_for) {
  const app::State before = hub_.Snapshot();
  const uint64_t gen = connect_gen_;
  // A lookup through the core belongs to the connected session it started
  // in, and only changes what that session shows.
  const std::shared_ptr<ConnSession> session =
      before.Conn == ConnState::Connected ? Current() : nullptr;
  if (only_for && (session != only_for || only_for->Ended())) return;
  const int port = session ? hub_.deps.Core->MixedPort() : 0;
  auto show = [&](const std::string& text) {
    auto change = [&](app::State& s) {
      if ((s.Conn == ConnState::Connected) != (port > 0)) return;
      s.ExitIP = text;
      // Through the core: a failed lookup is worth a warning, an answer
      // shows that traffic flows through the node again.
      if (port > 0) s.Warning = text.empty() ? std::string(kWarnExitCheck) : std::string();
    };
    if (session) {
      session->Mutate(change);
    } else {
      hub_.state.Mutate(change);
    }
  };
  // A direct lookup leaves through the core's adapter when one comes up
  // meanwhile; only a lookup with no core at either end names the direct
  // address.
  const bool quiet_before = before.Conn == ConnState::Disconnected && !hub_.deps.Core->Running();

  auto r = hub_.deps.Prober->Probe(ctx, port);
  if (!r) {
    hub_.log.Warn("查询出口 IP 失败", {{"err", r.error()}});
    show("");
    return;
  }
  if (port == 0) {
    const bool quiet_after = hub_.Snapshot().Conn == ConnState::Disconnected && !hub_.deps.Core->Running() &&
                             connect_gen_ == gen;
    if (quiet_before && quiet_after) {
      setDirectIP(base::TrimSpaceCopy(r->IP));
    } else {
      hub_.log.Debug("查询期间连接状态有变，不记作直连出口");
    }
  }
  show(r->Display());
}

std::string Connection::directIP() const {
  std::lock_guard lock(ip_mu_);
  return last_direct_ip_;
}

void Connection::setDirectIP(std::string ip) {
  std::lock_guard lock(ip_mu_);
  last_direct_ip_ = std::move(ip);
}

}  // namespace velquora::app
