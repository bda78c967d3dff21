// Take-over mode, routing and remote DNS: the three switches that decide how
// a connection is made, kept in the state and in settings.json.
#include <chrono>

#include "app/connection.h"

#include "app/account.h"
#include "app/errors.h"
#include "app/node_list.h"
#include "app/internal.h"
#include "buildinfo/buildinfo.h"
#include "core/api.h"
#include "core/rewrite.h"
#include "core/errors.h"
#include "dnsrelay/relay.h"
#include "store/store.h"

namespace velquora::app {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kRelayTestLimit = 15s;
constexpr base::Duration kExitRefreshLimit = 30s;

}  // namespace

base::Status Connection::SetMode(const base::Context& ctx, std::string_view text) {
  auto mode = ParseMode(text);
  if (!mode) return base::Fail(base::Errorf("app: 未知的接管方式: {}", text));
  const app::State st = hub_.Snapshot();
  if (*mode == st.Mode) return base::Ok();
  const Mode previous = st.Mode;
  hub_.state.Mutate([&](app::State& s) { s.Mode = *mode; });
  saveSettings();
  // A connect that runs now compares the mode when it succeeds and starts
  // again with this one.
  if (st.Conn != ConnState::Connected) return base::Ok();

  hub_.log.Info("接管方式已切换，正在重连", {{"mode", Text(*mode)}});
  Disconnect();
  auto r = Connect(ctx);
  if (r) return r;
  // Without the administrator's consent (refused, or no way to ask for it on
  // this system) the new mode cannot work: go back to the one that did, and
  // return the reconnect's own result.
  const bool refused = base::Is(r.error(), core::ErrElevationCanceled());
  if (!refused && !base::Is(r.error(), core::ErrElevationUnavailable())) return r;
  hub_.state.Mutate([&](app::State& s) { s.Mode = previous; });
  saveSettings();
  if (refused) {
    hub_.log.Info("用户取消了管理员授权，已退回原模式", {{"mode", Text(previous)}});
    return Connect(ctx);
  }
  hub_.log.Warn("无法请求管理员授权，已退回原模式", {{"mode", Text(previous)}, {"err", r.error()}});
  auto again = Connect(ctx);
  // The reconnect clears the connect error; the user still has to learn why
  // the switch did not happen.
  if (again) hub_.state.Mutate(TipChange(ElevationUnavailableText()));
  return again;
}

base::Status Connection::SetRouting(const base::Context& ctx, std::string_view text) {
  auto routing = ParseRouting(text);
  if (!routing) return base::Fail(base::Errorf("app: 未知的分流方式: {}", text));
  bool connected = false;
  for (;;) {
    const app::State st = hub_.Snapshot();
    if (*routing == st.Routing) return base::Ok();
    connected = st.Conn == ConnState::Connected;
    if (connected) {
      if (auto r = applyRouting(ctx, *routing); !r) return r;
    }
    // Published only if the connection is still as it was seen: a connect
    // that reported "connected" meanwhile did not apply this routing, so it
    // is applied to the running core first (and a connect still under way
    // compares the routing before it reports "connected").
    bool done = false;
    hub_.state.Mutate([&](app::State& s) {
      if ((s.Conn == ConnState::Connected) != connected) return;
      done = true;
      s.Routing = *routing;
      if (connected && s.Degraded == kDegradedGlobal) s.Degraded.clear();
    });
    if (done) break;
  }
  saveSettings();
  hub_.log.Info("分流方式已切换", {{"routing", Text(*routing)}});
  if (connected) {
    hub_.Spawn([this](const base::Context& group) {
      RefreshExitIP(*hub_.WithTimeout(group, kExitRefreshLimit));
    });
  }
  return base::Ok();
}

void Connection::RestoreSettings() {
  store::Settings saved;
  hub_.deps.Store->ReadJSON(store::kSettingsFile, saved);
  auto mode = ParseMode(saved.Mode);
  auto routing = ParseRouting(saved.Routing);
  hub_.state.Mutate([&](app::State& s) {
    if (mode) s.Mode = *mode;
    if (routing) s.Routing = *routing;
    if (saved.RemoteDNS) s.RemoteDNS = true;
  });
}

void Connection::setConnProgress(std::string_view text) {
  hub_.state.Mutate([&](app::State& s) { s.ConnProgress = text; });
}

base::Status Connection::applyRouting(const base::Context& ctx, Routing routing) {
  if (routing != Routing::Global) return hub_.deps.Control->SetMode(ctx, "rule");
  auto g = hub_.deps.Control->MainGroup(ctx);
  if (!g) return base::Fail(base::Errorf("app: 读取策略组失败，无法切换全局模式: {}", g.error()));
  if (!*g || (*g)->Name.empty()) {
    return base::Fail(base::Error("app: 没有可用的策略组，无法切换全局模式"));
  }
  if (auto b = hub_.deps.Control->BindGlobalTo(ctx, (*g)->Name); !b) {
    return base::Fail(base::Errorf("app: 绑定全局出口失败: {}", b.error()));
  }
  return hub_.deps.Control->SetMode(ctx, "global");
}

void Connection::saveSettings() {
  // One read-modify-write under the store's settings lock, so a node chosen
  // on another task at the same moment is not lost. The state is read inside
  // it so the last writer writes the latest switches.
  hub_.deps.Store->UpdateSettings([&](store::Settings& saved) {
    const app::State st = hub_.Snapshot();
    saved.Mode = Text(st.Mode);
    saved.Routing = Text(st.Routing);
    saved.RemoteDNS = st.RemoteDNS;
  });
}

dnsrelay::Config Connection::relayConfig() {
  dnsrelay::Config cfg;
  if (auto r = hub_.account->Endpoints().DNSRelay) {
    cfg = {r->Server, r->Port, r->User, r->Pass, r->DNS};
  } else if (auto b = hub_.deps.BuildRelay ? hub_.deps.BuildRelay() : buildinfo::Relay()) {
    cfg = {b->Server, b->Port, b->User, b->Pass, b->DNS};
  }
  return cfg;
}

std::optional<core::DNSRelayOptions> Connection::coreDNSRelay(bool remote_dns) {
  if (!remote_dns) return std::nullopt;
  auto cfg = relayConfig();
  if (!cfg.Validate()) return std::nullopt;
  return core::DNSRelayOptions{cfg.Server, cfg.Port, cfg.User, cfg.Pass, cfg.DNS};
}

void Connection::SyncRelayState() {
  auto cfg = relayConfig();
  const bool valid = cfg.Validate().has_value();
  std::string addr = valid ? cfg.Addr() : "";
  hub_.state.Mutate([&](app::State& s) {
    s.RemoteDNSReady = valid;
    s.RemoteDNSRelay = addr;
    if (!valid) {
      s.RemoteDNS = false;
      s.RemoteDNSDelayMs = 0;
    }
  });
}

base::Result<int64_t> Connection::TestRemoteDNS(const base::Context& ctx) {
  auto cfg = relayConfig();
  if (auto v = cfg.Validate(); !v) return base::Fail(v.error());
  hub_.state.Mutate([](app::State& s) { s.RemoteDNSTesting = true; });
  auto probe = dnsrelay::Probe(*hub_.WithTimeout(ctx, kRelayTestLimit), cfg, hub_.clock);
  int64_t ms = 0;
  if (probe) {
    ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(*probe).count());
  }
  hub_.state.Mutate([&](app::State& s) {
    s.RemoteDNSTesting = false;
    s.RemoteDNSDelayMs = ms;
  });
  if (!probe) return base::Fail(probe.error());
  return ms;
}

base::Status Connection::SetRemoteDNS(const base::Context& ctx, bool on) {
  if (on == hub_.Snapshot().RemoteDNS) return base::Ok();
  if (on) {
    if (auto v = relayConfig().Validate(); !v) {
      return base::Fail(base::Errorf("{}：{}", ErrNoRelay(), v.error().text()));
    }
    if (auto t = TestRemoteDNS(ctx); !t) {
      hub_.log.Warn("DNS 中转测试未通过，保持关闭", {{"err", t.error()}});
      return base::Fail(t.error());
    }
  }
  hub_.state.Mutate([&](app::State& s) { s.RemoteDNS = on; });
  saveSettings();
  hub_.log.Info("远程 DNS 已切换", {{"on", on}});
  // A connect that runs now compares the choice when it succeeds and starts
  // again with it.
  if (hub_.Snapshot().Conn != ConnState::Connected) return base::Ok();
  hub_.log.Info("远程 DNS 已切换，正在重连");
  Disconnect();
  return Connect(ctx);
}

}  // namespace velquora::app
