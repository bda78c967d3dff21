// The user's profile (the subscription YAML): downloaded at start-up, on the
// user's refresh and after a renewal, over the alternative subscription
// hosts and a few rounds of retries, with the cached copy and a visible
// notice as the fallback. Also the account refresh and the update check.
//
// A download replaces the cached profile only when it is one the core can
// run (a YAML mapping with a non-empty "proxies" list): a landing page, a
// Base64 node list or a body cut off at the size limit would otherwise
// overwrite a good cache and break the next connect. Such an answer counts
// as a failed candidate and the next one is tried.
#include <fmt/format.h>

#include "app/account.h"
#include "app/account_rules.h"
#include "base/trim.h"
#include "buildinfo/buildinfo.h"
#include "panel/client.h"
#include "panel/version.h"
#include "store/store.h"
#include "yaml/yaml.h"

namespace velquora::app {

namespace {

// Rounds over the whole candidate list: with two hosts, start-up makes up to six downloads. A
// refresh by the user passes 1 instead.
constexpr int kStartupRounds = 3;
constexpr base::Duration kUpdateCheckLimit = std::chrono::seconds(15);

// True only for a panel error with HTTP 403. A body that CheckProfile rejects or a network failure
// is not a refusal, so it leaves further rounds worthwhile.
bool isRefused(const base::Error& err) {
  const auto* p = panel::AsError(err);
  return p != nullptr && p->HTTPCode == 403;
}

}  // namespace

base::Status CheckProfile(std::string_view content) {
  auto tree = yaml::Parse(content);
  if (!tree) return base::Fail(base::Errorf("app: 订阅内容不是有效的节点配置: {}", tree.error()));
  const yaml::Node* root = tree->root();
  // Parsing alone proves little: an HTML page or a Base64 text can be valid YAML, as a single
  // scalar.
  if (!yaml::IsMapping(root)) {
    return base::Fail(base::Error("app: 订阅内容不是有效的节点配置: 顶层不是映射"));
  }
  // Resolve follows an alias, so "proxies: *p" is judged by the list its anchor names.
  const yaml::Node* proxies = yaml::Resolve(yaml::Get(root, "proxies"));
  if (!yaml::IsSequence(proxies) || yaml::Items(proxies).empty()) {
    return base::Fail(base::Error("app: 订阅内容不是有效的节点配置: 没有节点"));
  }
  return base::Ok();
}

// Tries the candidates in order, round after round, and stops at the first usable profile, which
// it saves before updating the state. On failure the caller gets the last candidate's error, which
// isRefused can still classify. Needs rounds to be at least 1: the final return reads the last
// error, which is set because the candidate list is not empty.
base::Status Account::fetchAndCacheSubscription(AccountSession& s, const base::Context& ctx,
                                                std::string_view url, int rounds) {
  const auto& client = s.Client();
  if (!client) return base::Fail(base::Error("app: 面板客户端不可用"));
  const std::vector<std::string> candidates = Endpoints().SubscribeURLCandidates(url);
  if (candidates.empty()) return base::Fail(base::Error("app: 没有可用的订阅地址"));

  std::optional<base::Error> last;
  for (int round = 1; round <= rounds; ++round) {
    // Starts afresh each round. Two hosts that both answer 403 end the retries after that round; a
    // 403 and a timeout do not.
    bool all_refused = true;
    for (const auto& candidate : candidates) {
      // Checked before each download, so a cancelled context ends the loop at once and is reported
      // as such, not as a bad address.
      if (auto done = ctx.Err()) return base::Fail(*done);
      auto got = client->FetchSubscription(ctx, candidate);
      base::Status usable = got ? CheckProfile(got->Content) : base::Fail(got.error());
      if (!usable) {
        hub_.log.Warn("订阅地址不可用，尝试下一个", {{"attempt", round}, {"err", usable.error()}});
        all_refused = all_refused && isRefused(usable.error());
        last = usable.error();
        continue;
      }
      // Read once, so the stored profile and the view shown carry the same time.
      const int64_t fetched_at = store::UnixSeconds(hub_.clock.Now());
      // Written only while the account that asked is still signed in.
      const bool current = s.Apply([&] {
        // A failed save is logged and does not turn the download into a failure.
        if (auto saved = hub_.deps.Store->SaveSubscription(
                got->Content, {fetched_at, candidate, got->UpdateIntervalHours});
            !saved) {
          hub_.log.Error("缓存节点配置失败", {{"err", saved.error()}});
        }
      });
      // The account has changed or signed out, so another candidate would be pointless.
      if (!current) return base::Fail(base::Canceled());
      if (const auto& info = got->UserInfo) {
        const base::TimePoint t = client->Now();
        s.Mutate([&](app::State& st) {
          // Starts from the view already shown, because this answer has no plan id or name; a
          // missing expiry also leaves the old one in place.
          SubscriptionView v = st.Subscription ? *st.Subscription : SubscriptionView{};
          v.UploadBytes = info->UploadBytes;
          v.DownloadBytes = info->DownloadBytes;
          v.TotalBytes = info->TotalBytes;
          if (info->ExpireAt) v.ExpiredAt = *info->ExpireAt;
          v.FetchedAt = fetched_at;
          auto view = std::make_shared<const SubscriptionView>(v);
          st.Subscription = view;
          ApplyAccess(st, view.get(), t);
        });
      }
      return base::Ok();
    }
    if (all_refused) break;
    // Announces the coming round: after round 1 it says retry 1. The last round has none to
    // announce.
    if (round < rounds) s.Mutate(ProgressChange(fmt::format("正在获取节点配置（第 {} 次重试）", round)));
  }
  return base::Fail(*last);
}

// Decides whether start-up may go on. It returns false only after the state was made fatal; true
// does not promise a profile, since an account without a plan or one that was refused may have
// none.
bool Account::ensureSubscriptionConfig(AccountSession& s, const base::Context& ctx,
                                       bool subscription_ok, const panel::SubscriptionInfo* sub) {
  if (subscription_ok) {
    // An exhausted account is not skipped here and still gets its profile.
    const Access a = hub_.Snapshot().Access;
    if (a == Access::Expired || a == Access::NoPlan) {
      hub_.log.Info("账号当前不可用，跳过节点配置拉取", {{"access", Text(a)}});
      return true;
    }
  }
  s.Mutate(ProgressChange("正在获取节点配置"));
  bool downloaded = false;
  bool refused = false;
  const bool has_url = subscription_ok && sub != nullptr && !base::IsBlank(sub->SubscribeURL);
  if (has_url) {
    auto r = fetchAndCacheSubscription(s, ctx, sub->SubscribeURL, kStartupRounds);
    downloaded = r.has_value();
    if (!r) {
      refused = isRefused(r.error());
      hub_.log.Warn("拉取节点配置失败，尝试使用缓存", {{"err", r.error()}, {"refused", refused}});
    }
  } else if (subscription_ok) {
    hub_.log.Info("账号当前没有可用订阅");
  }

  // Loaded after the download, so the fetch time below is that of a profile just saved.
  auto cached = hub_.deps.Store->LoadSubscription();
  const base::TimePoint t = s.Client()->Now();
  s.Mutate([&](app::State& st) {
    // Builds the view anew from the panel's answer, replacing counters the download may have put
    // there. An absent expiry becomes 0.
    if (subscription_ok && sub != nullptr) {
      auto view = std::make_shared<const SubscriptionView>(SubscriptionView{
          sub->PlanID, sub->PlanName, sub->UploadBytes, sub->DownloadBytes, sub->TotalBytes,
          sub->ExpiredAt.value_or(0), cached ? cached->Meta.FetchedAt : 0});
      st.Subscription = view;
      ApplyAccess(st, view.get(), t);
    }
    // The order matters: a refusal is shown even when a cached copy exists. With neither, the
    // earlier notice is left alone.
    if (downloaded) {
      st.Degraded.clear();
    } else if (refused) {
      st.Degraded = kDegradedRefused;
    } else if (cached) {
      st.Degraded = kDegradedCached;
    }
  });
  if (downloaded || cached) return true;
  // Reached without any profile. That is accepted when the panel answered but gave no address, or
  // when the download was refused; a failed panel query or a network failure is fatal.
  if ((subscription_ok && !has_url) || refused) return true;
  s.Mutate(FatalChange("无法获取节点配置，且本地没有可用的缓存。请检查网络后重试，或联系客服。"));
  return false;
}

// Asks the panel for the plan first and publishes it, then downloads in a single round. The plan
// shown is therefore up to date even when the refresh goes on to fail.
base::Status Account::RefreshSubscription(const base::Context& ctx) {
  auto session = Current();
  if (!session) {
    if (!client()) return base::Fail(base::Error("app: 尚未连接服务器"));
    return base::Fail(base::Error("app: 尚未登录"));
  }
  AccountSession& s = *session;
  const auto& client = s.Client();
  if (!client) return base::Fail(base::Error("app: 尚未连接服务器"));
  auto sub = client->Subscription(ctx, s.Creds().AuthHeader);
  if (!sub) return base::Fail(sub.error());
  auto cached = hub_.deps.Store->LoadSubscription();
  const base::TimePoint t = client->Now();
  Access access = Access::None;
  const bool current = s.Mutate([&](app::State& st) {
    auto view = std::make_shared<const SubscriptionView>(SubscriptionView{
        sub->PlanID, sub->PlanName, sub->UploadBytes, sub->DownloadBytes, sub->TotalBytes,
        sub->ExpiredAt.value_or(0), cached ? cached->Meta.FetchedAt : 0});
    st.Subscription = view;
    ApplyAccess(st, view.get(), t);
    // Taken inside the change, so the checks below judge the state just written and not a later
    // one.
    access = st.Access;
  });
  // Must come before the access checks: access is still None if the change did not run.
  if (!current) return base::Fail(base::Error("app: 尚未登录"));
  if (access == Access::Expired) return base::Fail(base::Error("套餐已过期，续费后再刷新"));
  if (access == Access::NoPlan) return base::Fail(base::Error("当前账号没有套餐，请先在商店购买"));
  if (base::IsBlank(sub->SubscribeURL)) {
    return base::Fail(base::Error("当前账号没有可用的订阅，请先购买套餐"));
  }
  if (auto r = fetchAndCacheSubscription(s, ctx, sub->SubscribeURL, 1); !r) {
    // Other failures leave the notice as it was; the caller gets the error either way.
    if (isRefused(r.error())) s.Mutate([](app::State& st) { st.Degraded = kDegradedRefused; });
    return r;
  }
  // The view published above still has the previous fetch time, and the download updates it only
  // when the answer carried usage figures, so the time is read back from the store.
  auto fresh = hub_.deps.Store->LoadSubscription();
  const int64_t fetched_at = fresh ? fresh->Meta.FetchedAt : 0;
  s.Mutate([&](app::State& st) {
    if (st.Subscription) {
      // Published views are const and may be shared, so a changed copy takes the old one's place.
      auto view = std::make_shared<SubscriptionView>(*st.Subscription);
      view->FetchedAt = fetched_at;
      st.Subscription = std::move(view);
    }
    st.Degraded.clear();
  });
  return base::Ok();
}

// Best effort: on failure the old account stays and nothing is reported.
void Account::RefreshAccount(AccountSession& s, const base::Context& ctx) {
  const auto& client = s.Client();
  if (!client) return;
  auto account = client->Account(ctx, s.Creds().AuthHeader);
  if (!account) return;
  const base::TimePoint t = client->Now();
  auto view = std::make_shared<const AccountView>(
      AccountView{account->Email, account->BalanceCents, account->Banned, account->HasPlan});
  s.Mutate([&](app::State& st) {
    st.Account = view;
    // Access is worked out again after the new account is in place. The subscription may still be
    // null here.
    ApplyAccess(st, st.Subscription.get(), t);
  });
}

// The endpoint list comes first, and a newer version there saves the request to the panel. The
// time limit covers only that request.
void Account::checkUpdate(AccountSession& s, const base::Context& ctx) {
  const auto& client = s.Client();
  if (!client) return;
  auto limited = hub_.WithTimeout(ctx, kUpdateCheckLimit);
  const std::string_view build = buildinfo::kVersion;
  const endpoint::Endpoints eps = Endpoints();
  if (eps.Update && panel::IsNewerVersion(eps.Update->Version, build)) {
    auto view = std::make_shared<const UpdateView>(
        UpdateView{eps.Update->Version, eps.Update->URL, eps.Update->Force, eps.Update->Note});
    s.Mutate([&](app::State& st) { st.UpdateAvailable = view; });
    return;
  }
  auto latest = client->AppVersion(*limited, s.Creds().SubscribeToken);
  if (!latest || !panel::IsNewerVersion(latest->Version, build)) return;
  // This answer fills just version and address; force and note keep their defaults.
  auto view = std::make_shared<const UpdateView>(UpdateView{latest->Version, latest->DownloadURL});
  s.Mutate([&](app::State& st) { st.UpdateAvailable = view; });
}

}  // namespace velquora::app
