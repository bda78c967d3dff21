// Account access gating: whether the account may connect (no plan, expired,
// traffic used up), kept current by a local check every minute and a panel
// refresh every ten minutes while connected, asked again from the panel when
// a connect meets a blocked account, and the profile fetched once access
// returns after a renewal.
#include "app/account_rules.h"
#include "app/app.h"
#include "base/trim.h"
#include "panel/client.h"
#include "store/store.h"

namespace velquora::app {

namespace {

// Derives the account's access from the subscription figures and stores it in the shared state,
// where the connect gate reads it. The figures change only through refreshUsage, which asks the
// panel; between refreshes, recheckAccessLocally applies the same rule to the stored figures so
// that an expiry is noticed as time passes. Both write through mutate and applyAccess, so the
// stored access and the prompt counter move together. Once access is open and no profile is
// stored, the gate and RecheckAccess also fetch one.
constexpr base::Duration kWatchTick = std::chrono::seconds(60);
constexpr base::Duration kRemoteRefreshEvery = std::chrono::seconds(600);
constexpr base::Duration kWatchRefreshLimit = std::chrono::seconds(20);
constexpr base::Duration kConnectCheckLimit = std::chrono::seconds(10);

}  // namespace

// The order of the tests decides which reason is reported: no plan, then expiry, then traffic. A
// zero ExpiredAt or TotalBytes means no limit. Both limits are inclusive: with a total of 100, 60
// up and 40 down is exhausted, while 60 and 39 is not.
Access accessOf(const SubscriptionView* sub, bool has_account, bool account_has_plan,
                int64_t now_unix) {
  if (sub == nullptr) return Access::None;
  if (sub->PlanID == 0 && sub->PlanName.empty() && has_account && !account_has_plan) {
    return Access::NoPlan;
  }
  if (sub->ExpiredAt > 0 && now_unix >= sub->ExpiredAt) return Access::Expired;
  if (sub->TotalBytes > 0 && sub->UploadBytes + sub->DownloadBytes >= sub->TotalBytes) {
    return Access::Exhausted;
  }
  return Access::None;
}

namespace {

Access accessOfState(const app::State& s, const SubscriptionView* sub, base::TimePoint now) {
  return accessOf(sub, s.Account != nullptr, s.Account && s.Account->HasPlan,
                  store::UnixSeconds(now));
}

}  // namespace

// The counter rises only when access changes to a blocked value, so repeated checks of an account
// that stays expired do not raise the prompt again.
void App::applyAccess(app::State& s, const SubscriptionView& sub, base::TimePoint now) {
  Access a = accessOfState(s, &sub, now);
  if (a == s.Access) return;
  s.Access = a;
  if (Blocked(a)) s.AccessPrompt++;
}

void App::applyAccess(app::State& s, base::TimePoint now) {
  Access a = accessOfState(s, s.Subscription.get(), now);
  if (a == s.Access) return;
  s.Access = a;
  if (Blocked(a)) s.AccessPrompt++;
}

base::Status App::refreshUsage(const base::Context& ctx) {
  auto [client, creds] = session();
  if (!client || creds.AuthHeader.empty()) return base::Fail(base::Error("app: 尚未登录"));
  auto sub = client->Subscription(ctx, creds.AuthHeader);
  if (!sub) return base::Fail(sub.error());
  // Expiry after a refresh is judged by the client's time, not by the now() that the local check
  // uses.
  const base::TimePoint panel_now = client->Now();
  mutate([&](app::State& s) {
    auto view = std::make_shared<SubscriptionView>(SubscriptionView{
        sub->PlanID, sub->PlanName, sub->UploadBytes, sub->DownloadBytes, sub->TotalBytes,
        sub->ExpiredAt.value_or(0), s.Subscription ? s.Subscription->FetchedAt : 0});
    // FetchedAt is carried over from the previous view, because this call reads usage figures and
    // downloads no profile.
    s.Subscription = view;
    applyAccess(s, *view, panel_now);
  });
  return base::Ok();
}

void App::recheckAccessLocally() {
  const base::TimePoint t = now();
  app::State st = State();
  // Tests a copy first so that an unchanged minute causes no mutate; applyAccess derives the value
  // again inside mutate, from the state as it is by then.
  if (accessOfState(st, st.Subscription.get(), t) == st.Access) return;
  mutate([&](app::State& s) { applyAccess(s, t); });
}

void App::watchAccess(const base::Context& ctx) {
  base::TimePoint last_remote = clock().Now();
  base::Ticker ticker(clock(), kWatchTick);
  while (ticker.Wait(ctx)) {
    const base::TimePoint tick = clock().Now();
    app::State st = State();
    if (st.Phase != Phase::Ready) continue;
    if (st.Conn == ConnState::Connected && tick - last_remote >= kRemoteRefreshEvery) {
      auto limited = withTimeout(ctx, kWatchRefreshLimit);
      refreshAccount(*limited);
      if (auto r = refreshUsage(*limited); !r) {
        log_.Debug("定时刷新用量失败", {{"err", r.error()}});
      }
      // Set after a failed refresh too, so the next attempt waits the full ten minutes instead of
      // repeating at each tick.
      last_remote = tick;
      continue;
    }
    recheckAccessLocally();
  }
}

base::Status App::ensureAccessForConnect(const base::Context& ctx) {
  mutate([](app::State& s) {
    s.Conn = ConnState::Connecting;
    s.ConnError.clear();
    s.ConnProgress = "正在核对账号状态";
  });
  {
    // The limit covers only this check. When it fails or runs out, the gate goes on with the
    // access already in the state, so an unreachable panel does not by itself refuse a connect.
    auto limited = withTimeout(ctx, kConnectCheckLimit);
    if (auto r = refreshUsage(*limited); !r) {
      log_.Warn("核对账号状态失败，按已知状态处理", {{"err", r.error()}});
    }
  }
  const Access a = State().Access;
  if (Blocked(a)) {
    mutate([](app::State& s) {
      s.Conn = ConnState::Disconnected;
      s.ConnProgress.clear();
      // Raised here for each refused attempt, since applyAccess stays silent while the access is
      // unchanged.
      s.AccessPrompt++;
    });
    log_.Info("账号不可用，未连接", {{"access", Text(a)}});
    return base::Fail(base::Errorf("{}: {}", ErrAccountUnavailable(), Message(a)));
  }
  if (!deps_.Store->LoadSubscription()) {
    setConnProgress("正在获取节点配置");
    // A failed fetch is only logged and the gate still returns Ok.
    if (auto r = fetchConfigAfterRenewal(ctx); !r) {
      log_.Warn("续费后获取节点配置失败", {{"err", r.error()}});
    }
  }
  // Passing the gate also resets Conn to Disconnected: this method only answers whether a connect
  // may go ahead.
  mutate([](app::State& s) {
    s.Conn = ConnState::Disconnected;
    s.ConnProgress.clear();
  });
  return base::Ok();
}

base::Status App::fetchConfigAfterRenewal(const base::Context& ctx) {
  auto [client, creds] = session();
  if (!client) return base::Fail(base::Error("app: 面板客户端不可用"));
  auto sub = client->Subscription(ctx, creds.AuthHeader);
  if (!sub) return base::Fail(sub.error());
  if (base::IsBlank(sub->SubscribeURL)) return base::Fail(base::Error("app: 没有订阅地址"));
  if (auto r = fetchAndCacheSubscription(ctx, sub->SubscribeURL, 1); !r) return r;
  // Cleared only after the new profile has been fetched and cached; the early returns above leave
  // the notice standing.
  mutate([](app::State& s) { s.Degraded.clear(); });
  return base::Ok();
}

base::Result<Access> App::RecheckAccess(const base::Context& ctx) {
  refreshAccount(ctx);
  // Unlike the connect gate, a failed refresh is returned to the caller here rather than falling
  // back to the known access.
  if (auto r = refreshUsage(ctx); !r) {
    return base::Fail(r.error());
  }
  const Access a = State().Access;
  if (!Blocked(a) && !deps_.Store->LoadSubscription()) {
    if (auto r = fetchConfigAfterRenewal(ctx); !r) {
      log_.Warn("续费后获取节点配置失败", {{"err", r.error()}});
    }
  }
  return a;
}

}  // namespace velquora::app
