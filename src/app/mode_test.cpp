/*
 * Calls the setters for mode, routing and remote DNS against fakes, then compares the returned
 * error, the state shown and the settings saved. While disconnected a change is only stored; with
 * a connection it must also reach the fake core or its controller. A refused change has to leave
 * the earlier choice in place. The fakes answer from fields the tests script, so these are set
 * before the call that reads them.
 */
#include <thread>

#include <gtest/gtest.h>

#include "app/fakes_test.h"
#include "app/internal.h"
#include "core/errors.h"

namespace velquora::app {
namespace {

using ModeTest = AppFixture;

TEST_F(ModeTest, UnknownTextsChangeNothing) {
  // Matching is case-sensitive: "TUN" is refused here, while the next test has "tun" accepted.
  EXPECT_EQ(app()->SetMode(*Ctx(), "TUN").error().text(), "app: 未知的接管方式: TUN");
  EXPECT_EQ(app()->SetRouting(*Ctx(), "direct").error().text(), "app: 未知的分流方式: direct");
  EXPECT_EQ(app()->State().Mode, Mode::Proxy);
  EXPECT_EQ(Saved().Mode, "");
}

TEST_F(ModeTest, SwitchWhileDisconnectedOnlySaves) {
  ASSERT_TRUE(app()->SetMode(*Ctx(), "tun"));
  ASSERT_TRUE(app()->SetRouting(*Ctx(), "global"));
  EXPECT_EQ(core->starts, 0);
  store::Settings s = Saved();
  EXPECT_EQ(s.Mode, "tun");
  EXPECT_EQ(s.Routing, "global");
}

// Without the administrator's consent the switch to the adapter cannot
// work: the previous mode comes back, saved, and connected again.
TEST(ModeElevationTest, RefusedOrUnavailableElevationGoesBackToProxyConnected) {
  const struct {
    const char* name;
    const base::Error* error;
    std::string tip;  // what tells the user why the mode did not change
  } cases[] = {
      {"refused", &core::ErrElevationCanceled(), ""},
      {"no prompt possible", &core::ErrElevationUnavailable(), std::string(ElevationUnavailableText())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppRig f;
    ASSERT_TRUE(f.Connect());
    // Fails only a start that asks for TUN, so the first connect and the restart in proxy mode
    // succeed and just the switch between them is refused.
    f.core->start = [&](const base::Context&) -> base::Status {
      if (f.core->last_opts->TUN) return base::Fail(*c.error);
      return base::Ok();
    };
    auto ctx = f.Ctx();
    // The call succeeds although the mode did not change: going back to a working proxy connection
    // counts as handled, and only the tip can tell the user why.
    ASSERT_TRUE(f.Drive([&] { return f.app()->SetMode(*ctx, "tun"); }));
    State s = f.app()->State();
    EXPECT_EQ(s.Mode, Mode::Proxy);
    EXPECT_EQ(s.Conn, ConnState::Connected);
    EXPECT_EQ(s.Tip, c.tip);
    EXPECT_EQ(f.Saved().Mode, "proxy");
    EXPECT_TRUE(f.proxy->active);
  }
}

TEST_F(ModeTest, LiveRoutingChangeGoesThroughTheController) {
  // The list refresh that follows the connect reads the fake's group: it is
  // over before the test changes it.
  ConnectAndWaitForNodes();
  control->group.reset();
  EXPECT_EQ(app()->SetRouting(*Ctx(), "global").error().text(),
            "app: 没有可用的策略组，无法切换全局模式");
  EXPECT_EQ(app()->State().Routing, Routing::Rule);
  EXPECT_EQ(Saved().Routing, "");

  control->group = ThreeNodes();
  // With the group back, the call gets past the check above and fails one step later, at the
  // binding.
  control->bind_error = base::Error("core-api: 404");
  EXPECT_EQ(app()->SetRouting(*Ctx(), "global").error().text(), "app: 绑定全局出口失败: core-api: 404");

  control->bind_error.reset();
  ASSERT_TRUE(app()->SetRouting(*Ctx(), "global"));
  EXPECT_EQ(app()->State().Routing, Routing::Global);
  EXPECT_EQ(control->modes.back(), "global");
  EXPECT_EQ(Saved().Routing, "global");
}

TEST_F(ModeTest, RemoteDNSNeedsAUsableRelay) {
  auto r = app()->SetRemoteDNS(*Ctx(), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoRelay()));
  EXPECT_TRUE(r.error().text().starts_with("app: 还没有可用的 DNS 中转：dnsrelay: ")) << r.error().text();
  EXPECT_FALSE(app()->State().RemoteDNS);
  EXPECT_FALSE(app()->TestRemoteDNS(*Ctx()));
  // A test that fails must not leave the testing flag set.
  EXPECT_FALSE(app()->State().RemoteDNSTesting);
}

TEST_F(ModeTest, RelayFromTheEndpointsBeatsTheBuildsAndReachesTheCore) {
  deps.BuildRelay = [] {
    return std::optional<buildinfo::DNSRelayInfo>({"127.0.0.9", 1080, "", "", "127.0.0.9:53"});
  };
  resolver->result.Endpoints.APIHosts = {};
  resolver->result.Endpoints.DNSRelay = endpoint::DNSRelayInfo{"127.0.0.8", 1081, "u", "p", "127.0.0.8:53"};
  store->UpdateSettings([](store::Settings& s) { s.RemoteDNS = true; });
  app()->Start(*Ctx());  // resolves the relay, then stops: no panel host
  State s = app()->State();
  EXPECT_TRUE(s.RemoteDNS);
  EXPECT_TRUE(s.RemoteDNSReady);
  EXPECT_EQ(s.RemoteDNSRelay, "127.0.0.8:1081");
  peer().Mutate([](State& st) { st.Phase = Phase::Ready; });
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(core->last_opts->DNSRelay.has_value());
  EXPECT_EQ(core->last_opts->DNSRelay->Server, "127.0.0.8");
  EXPECT_EQ(core->last_opts->DNSRelay->Pass, "p");
}

TEST_F(ModeTest, ConcurrentPreferenceChangesAllSurvive) {
  // SelectNode needs a group in the state and refuses names absent from a cached list, so both are
  // set up before the threads start.
  store->SaveNodeList({"节点选择", {{"A", "ss"}, {"B", "ss"}}});
  peer().Mutate([](State& s) { s.Group = std::make_shared<GroupView>(GroupView{"节点选择", "", {}}); });
  std::thread t1([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(app()->SelectNode(*Ctx(), i % 2 ? "A" : "B"));
  });
  std::thread t2([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(app()->SetRouting(*Ctx(), i % 2 ? "rule" : "global"));
  });
  t1.join();
  t2.join();
  store::Settings s = Saved();
  // Each thread's last round is i = 49, which is odd, so "A" and "rule" must remain. If one setter
  // wrote back settings it had read before the other's update, an older value could reappear here.
  EXPECT_EQ(s.Node, "A");
  EXPECT_EQ(s.Routing, "rule");
}

}  // namespace
}  // namespace velquora::app
