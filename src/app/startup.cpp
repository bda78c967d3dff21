// Start-up: repair, preferences, endpoints, panel host, then either the login
// screen or the signed-in session.
#include "app/app.h"
#include "buildinfo/buildinfo.h"
#include "endpoint/resolver.h"
#include "store/store.h"

namespace velquora::app {

// Runs on the caller's thread and leaves by one of three ways: a fatal state, a resumed session or
// the login screen.
void App::Start(const base::Context& ctx) {
  const Deps& deps = hub_.deps;
  const logging::Logger& log = hub_.log;
  // A failed repair is only logged; start-up goes on.
  if (auto r = deps.Proxy->RecoverStale(); !r) {
    log.Error("恢复残留的系统代理设置失败", {{"err", r.error()}});
  } else if (*r) {
    log.Warn("已恢复上次未正常退出留下的系统代理设置");
  }
  // Comes before the configuration check so that the saved mode and routing are in the state even
  // when start-up ends fatal just below.
  conn_.RestoreSettings();

  if (!(deps.Configured ? deps.Configured() : buildinfo::Configured())) {
    hub_.state.Mutate(
        FatalChange("客户端构建配置不完整，无法获取服务器地址。请联系客服并说明这是安装包的问题。"));
    return;
  }

  hub_.state.Mutate(ProgressChange("正在获取服务器地址"));
  endpoint::Result resolved = deps.Resolver->Resolve(ctx);
  account_.SetEndpoints(resolved.Endpoints);
  conn_.SyncRelayState();
  hub_.state.Mutate([&](app::State& s) { s.Notice = resolved.Endpoints.Notice; });
  if (resolved.Source == endpoint::kSourceFallback) log.Warn("域名下发不可用，使用编译期兜底");

  hub_.state.Mutate(ProgressChange("正在连接服务器"));
  const auto& hosts = resolved.Endpoints.APIHosts;
  // Only an empty host is fatal. If hosts exist but none answers, host is still set and answered
  // is false, so start-up continues with a warning.
  auto [host, answered] = endpoint::SelectAPIHost(
      ctx, hosts, [this](const base::Context& c, const std::string& h) { return probeHost(c, h); });
  if (host.empty()) {
    hub_.state.Mutate(FatalChange("无法获取服务器地址，请检查网络后重启应用。"));
    return;
  }
  if (!answered) log.Warn("没有域名探测成功，仍用第一个继续", {{"host_count", hosts.size()}});
  account_.SetPanel(deps.NewPanel(host));

  if (auto creds = deps.Store->LoadCredentials()) {
    account_.Resume(ctx, *creds);
    return;
  }
  // Phase and progress change in one step, so no listener sees the login screen with old progress
  // text.
  hub_.state.Mutate([](app::State& s) {
    s.Phase = Phase::NeedLogin;
    s.Progress.clear();
  });
  // Runs as a task with the context it is handed, because ctx belongs to the caller and Start does
  // not wait for the lookup.
  hub_.Spawn([this](const base::Context& group) { conn_.RefreshExitIP(group); });
}

// Builds a client just for this probe; a null client counts as no answer.
bool App::probeHost(const base::Context& ctx, const std::string& host) {
  auto client = hub_.deps.NewPanel(host);
  return client && client->Probe(ctx);
}

}  // namespace velquora::app
