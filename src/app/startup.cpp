// Start-up: repair, preferences, endpoints, panel host, then either the login
// screen or the signed-in session.
#include "app/app.h"
#include "buildinfo/buildinfo.h"
#include "endpoint/resolver.h"
#include "panel/account.h"
#include "store/store.h"

namespace velquora::app {

// Runs the steps in order and ends in one of three ways: a fatal message, the login screen, or
// loadSessionData when credentials are stored.
void App::Start(const base::Context& ctx) {
  // Comes before every early return below, so leftover proxy settings are dealt with even when
  // start-up then ends in a fatal error. A failure here is logged and does not stop the start.
  if (auto r = deps_.Proxy->RecoverStale(); !r) {
    log_.Error("恢复残留的系统代理设置失败", {{"err", r.error()}});
  } else if (*r) {
    log_.Warn("已恢复上次未正常退出留下的系统代理设置");
  }
  // Needs no network and comes before the configuration check, so the saved mode and routing are
  // in the state even on the fatal screen.
  restoreSettings();

  if (!(deps_.Configured ? deps_.Configured() : buildinfo::Configured())) {
    fatal("客户端构建配置不完整，无法获取服务器地址。请联系客服并说明这是安装包的问题。");
    return;
  }

  progress("正在获取服务器地址");
  endpoint::Result resolved = deps_.Resolver->Resolve(ctx);
  setEndpoints(resolved.Endpoints);
  syncRelayState();
  mutate([&](app::State& s) { s.Notice = resolved.Endpoints.Notice; });
  if (resolved.Source == endpoint::kSourceFallback) log_.Warn("域名下发不可用，使用编译期兜底");

  progress("正在连接服务器");
  const auto& hosts = resolved.Endpoints.APIHosts;
  // An empty host ends the start. A host that did not answer is still used, because a failed probe
  // alone does not prove that later requests will fail.
  auto [host, answered] = endpoint::SelectAPIHost(
      ctx, hosts, [this](const base::Context& c, const std::string& h) { return probeHost(c, h); });
  if (host.empty()) {
    fatal("无法获取服务器地址，请检查网络后重启应用。");
    return;
  }
  if (!answered) log_.Warn("没有域名探测成功，仍用第一个继续", {{"host_count", hosts.size()}});
  setPanel(deps_.NewPanel(host));

  if (auto creds = deps_.Store->LoadCredentials()) {
    setCredentials(*creds);
    loadSessionData(ctx);
    return;
  }
  mutate([](app::State& s) {
    s.Phase = Phase::NeedLogin;
    s.Progress.clear();
  });
  spawn([this](const base::Context& group) { RefreshExitIP(group); });
}

// Builds a client just for this probe; the chosen host gets a new one in Start. A factory that
// returns null counts as no answer.
bool App::probeHost(const base::Context& ctx, const std::string& host) {
  auto client = deps_.NewPanel(host);
  return client && client->Probe(ctx);
}

void App::restoreSettings() {
  store::Settings saved;
  // The result is not checked: with nothing read, saved keeps its defaults. Texts that do not
  // parse leave the state's own mode and routing in place, and RemoteDNS is only ever switched on
  // here.
  deps_.Store->readJSON(store::kSettingsFile, saved);
  auto mode = ParseMode(saved.Mode);
  auto routing = ParseRouting(saved.Routing);
  mutate([&](app::State& s) {
    if (mode) s.Mode = *mode;
    if (routing) s.Routing = *routing;
    if (saved.RemoteDNS) s.RemoteDNS = true;
  });
}

void App::loadSessionData(const base::Context& ctx) {
  auto [client, creds] = session();
  if (!client) {
    fatal("服务器地址不可用，请重启应用。");
    return;
  }
  progress("正在读取账户信息");

  if (auto account = client->Account(ctx, creds.AuthHeader); !account) {
    // Only a rejected login leads back to the login screen, and the stored credentials are deleted
    // so the next start does not try them again. Any other failure is logged and loading goes on
    // without account data.
    if (isAuthFailure(account.error())) {
      log_.Info("凭据已失效，需要重新登录");
      deps_.Store->ClearCredentials();
      mutate([](app::State& s) {
        s.Phase = Phase::NeedLogin;
        s.Progress.clear();
        s.Error = "登录状态已过期，请重新登录";
      });
      return;
    }
    log_.Warn("读取账户信息失败，继续用缓存", {{"err", account.error()}});
  } else {
    auto view = std::make_shared<AccountView>(
        AccountView{account->Email, account->BalanceCents, account->Banned, account->HasPlan});
    mutate([&](app::State& s) { s.Account = view; });
  }

  auto sub = client->Subscription(ctx, creds.AuthHeader);
  if (!sub) {
    log_.Warn("读取订阅信息失败", {{"err", sub.error()}});
  } else {
    auto cached = deps_.Store->LoadSubscription();
    // The time comes from the panel client, and applyAccess receives it together with the
    // subscription it is to judge.
    const base::TimePoint panel_now = client->Now();
    auto view = std::make_shared<SubscriptionView>(SubscriptionView{
        sub->PlanID, sub->PlanName, sub->UploadBytes, sub->DownloadBytes, sub->TotalBytes,
        sub->ExpiredAt.value_or(0), cached ? cached->Meta.FetchedAt : 0});
    mutate([&](app::State& s) {
      s.Subscription = view;
      applyAccess(s, *view, panel_now);
    });
  }

  // The null pointer stands for a subscription that could not be read. On false the method stops
  // here, before Ready is set.
  if (!ensureSubscriptionConfig(ctx, sub.has_value(), sub ? &*sub : nullptr)) return;

  mutate([](app::State& s) {
    s.Phase = Phase::Ready;
    s.Progress.clear();
  });
  if (auto offline = offlineGroup()) {
    mutate([&](app::State& s) {
      // Fills a gap only: a group that is already in the state is not replaced by the offline one.
      if (!s.Group) s.Group = offline;
    });
  }
  restorePendingOrder();
  // However often this method runs on one App, a single access watch is started. The update check
  // and the address lookup below are started on each run.
  std::call_once(watch_once_, [this] {
    spawn([this](const base::Context& group) { watchAccess(group); });
  });
  spawn([this](const base::Context& group) { checkUpdate(group); });
  spawn([this](const base::Context& group) { RefreshExitIP(group); });
}

}  // namespace velquora::app
