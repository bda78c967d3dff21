// Account access gating: whether the account may connect (no plan, expired,
// traffic used up), kept current by a local check every minute and a panel
// refresh every ten minutes while connected, asked again from the panel when
// a connect meets a blocked account, and the profile fetched once access
// returns after a renewal.
#include "app/account.h"

#include <limits>

#include "app/account_rules.h"
#include "base/trim.h"
#include "panel/client.h"
#include "store/store.h"

namespace velquora::app {

namespace {

// Remote refreshes are only considered on a tick, so the ten-minute interval is measured in steps
// of this one.
constexpr base::Duration kWatchTick = std::chrono::seconds(60);
constexpr base::Duration kRemoteRefreshEvery = std::chrono::seconds(600);
// One budget for the account read and the usage read together; it stays below the tick, so a slow
// panel cannot hold the watch past its next minute.
constexpr base::Duration kWatchRefreshLimit = std::chrono::seconds(20);

base::Error notSignedIn() { return base::Error("app: 尚未登录"); }

}  // namespace

// The first matching rule wins: no plan, then expired, then exhausted. A null view yields None, so
// an account whose figures were never loaded is not blocked.
Access AccessOf(const SubscriptionView* sub, bool has_account, bool account_has_plan,
                int64_t now_unix) {
  if (sub == nullptr) return Access::None;
  if (sub->PlanID == 0 && sub->PlanName.empty() && has_account && !account_has_plan) {
    return Access::NoPlan;
  }
  // Zero or less means no expiry; the expiry second itself already counts as expired.
  if (sub->ExpiredAt > 0 && now_unix >= sub->ExpiredAt) return Access::Expired;
  // Saturating: figures near the top of the range (a panel's "unlimited")
  // must not wrap round to a small sum and grant an exhausted account.
  int64_t used = 0;
  // Overflow needs two addends of the same sign, so the sign of one tells which end to clamp to.
  // INT64_MAX up plus INT64_MAX / 2 down becomes INT64_MAX, which still reaches any total.
  if (__builtin_add_overflow(sub->UploadBytes, sub->DownloadBytes, &used)) {
    used = sub->UploadBytes > 0 ? std::numeric_limits<int64_t>::max()
                                : std::numeric_limits<int64_t>::min();
  }
  // A total of zero or less means no limit; using exactly the total counts as used up.
  if (sub->TotalBytes > 0 && used >= sub->TotalBytes) {
    return Access::Exhausted;
  }
  return Access::None;
}

namespace {

Access accessOfState(const app::State& s, const SubscriptionView* sub, base::TimePoint now) {
  return AccessOf(sub, s.Account != nullptr, s.Account && s.Account->HasPlan,
                  store::UnixSeconds(now));
}

}  // namespace

void Account::ApplyAccess(app::State& s, const SubscriptionView* sub, base::TimePoint now) {
  Access a = accessOfState(s, sub, now);
  // Only a change gets past here, so repeated checks of an expired account do not raise the prompt
  // again. A move from one blocked value to another, such as Expired to Exhausted, does raise it.
  if (a == s.Access) return;
  s.Access = a;
  if (Blocked(a)) s.AccessPrompt++;
}

base::Status Account::RefreshUsage(AccountSession& s, const base::Context& ctx) {
  const auto& client = s.Client();
  if (!client || s.Creds().AuthHeader.empty()) return base::Fail(notSignedIn());
  auto sub = client->Subscription(ctx, s.Creds().AuthHeader);
  if (!sub) return base::Fail(sub.error());
  const base::TimePoint panel_now = client->Now();
  // The figures and the access derived from them change in one mutation, so no listener sees new
  // usage beside an old verdict. False means the session no longer accepts changes, reported as
  // not signed in.
  const bool applied = s.Mutate([&](app::State& st) {
    // A new view replaces the old one because copied states may still point to that. FetchedAt is
    // carried over, since this call reads figures and downloads no profile; a missing expiry
    // becomes 0, which AccessOf reads as none.
    auto view = std::make_shared<SubscriptionView>(SubscriptionView{
        sub->PlanID, sub->PlanName, sub->UploadBytes, sub->DownloadBytes, sub->TotalBytes,
        sub->ExpiredAt.value_or(0), st.Subscription ? st.Subscription->FetchedAt : 0});
    st.Subscription = view;
    ApplyAccess(st, view.get(), panel_now);
  });
  if (!applied) return base::Fail(notSignedIn());
  return base::Ok();
}

void Account::recheckAccessLocally(AccountSession& s) {
  const base::TimePoint t = s.Client() ? s.Client()->Now() : hub_.clock.Now();
  app::State st = hub_.Snapshot();
  // Compared on a snapshot first, so that an unchanged minute causes no mutation and no
  // notification. The mutation below derives access again from the live state, which may have
  // moved on since the snapshot.
  if (accessOfState(st, st.Subscription.get(), t) == st.Access) return;
  s.Mutate([&](app::State& now) { ApplyAccess(now, now.Subscription.get(), t); });
}

void Account::watchAccess(AccountSession& s, const base::Context& ctx) {
  base::TimePoint last_remote = hub_.clock.Now();
  base::Ticker ticker(hub_.clock, kWatchTick);
  while (ticker.Wait(ctx)) {
    const base::TimePoint tick = hub_.clock.Now();
    app::State st = hub_.Snapshot();
    if (st.Phase != Phase::Ready) continue;
    // The time since the last refresh keeps growing while disconnected, so after a long pause the
    // first tick once connected asks the panel at once.
    if (st.Conn == ConnState::Connected && tick - last_remote >= kRemoteRefreshEvery) {
      auto limited = hub_.WithTimeout(ctx, kWatchRefreshLimit);
      // The account goes first, because RefreshUsage judges NoPlan by the HasPlan found in the
      // state.
      RefreshAccount(s, *limited);
      if (auto r = RefreshUsage(s, *limited); !r) {
        hub_.log.Debug("定时刷新用量失败", {{"err", r.error()}});
      }
      // Set after a failure too, so an unreachable panel is asked again after ten minutes and not
      // on each tick.
      last_remote = tick;
      continue;
    }
    recheckAccessLocally(s);
  }
}

base::Status Account::FetchConfigAfterRenewal(AccountSession& s, const base::Context& ctx) {
  const auto& client = s.Client();
  if (!client) return base::Fail(base::Error("app: 面板客户端不可用"));
  auto sub = client->Subscription(ctx, s.Creds().AuthHeader);
  if (!sub) return base::Fail(sub.error());
  if (base::IsBlank(sub->SubscribeURL)) return base::Fail(base::Error("app: 没有订阅地址"));
  if (auto r = fetchAndCacheSubscription(s, ctx, sub->SubscribeURL, 1); !r) return r;
  // The degraded notice goes only once a profile has been fetched; each earlier return leaves it
  // standing.
  s.Mutate([](app::State& st) { st.Degraded.clear(); });
  return base::Ok();
}

base::Result<Access> Account::RecheckAccess(const base::Context& ctx) {
  auto s = Current();
  if (!s) return base::Fail(notSignedIn());
  RefreshAccount(*s, ctx);
  if (auto r = RefreshUsage(*s, ctx); !r) {
    return base::Fail(r.error());
  }
  // RefreshUsage has written the verdict to the state, so it is read back from there.
  const Access a = hub_.Snapshot().Access;
  // Downloads only when access is open and the store holds no profile. A failed download is just
  // logged, since the caller asked about access and that answer stands.
  if (!Blocked(a) && !hub_.deps.Store->LoadSubscription()) {
    if (auto r = FetchConfigAfterRenewal(*s, ctx); !r) {
      hub_.log.Warn("续费后获取节点配置失败", {{"err", r.error()}});
    }
  }
  return a;
}

}  // namespace velquora::app
