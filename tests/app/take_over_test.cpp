// How the traffic is taken over, against real parts: remote DNS through an
// authenticated SOCKS5 relay with a DNS responder behind it, the virtual
// adapter through the core host (the stand-in core emulates the adapter as
// VQ_STANDIN_TUN asks), routing without a group to route globally through,
// and the delay tests' limit as the test address sees it.
#include <future>

#include "app/internal.h"
#include "app_fixture.h"
#include "core/rewrite.h"
#include "sandbox/dns_responder.h"
#include "support/env_scope.h"

namespace velquora::app {
namespace {

bool LogHas(core::Supervisor& sup, std::string_view text) {
  for (const auto& line : sup.RecentLog()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(AppIntegrationTest, RemoteDNSGoesThroughTheAuthenticatedRelay) {
  auto dns = sandbox::DNSResponder::Start();
  ASSERT_TRUE(dns);
  auto relay = StartRelay("", "vq-dns", "relay-pass");
  ASSERT_TRUE(relay);
  const struct {
    const char* name;
    std::string password;
    std::string error_has;  // empty: remote DNS comes on
  } cases[] = {
      {"right password", "relay-pass", ""},
      {"wrong password", "guessed", "中转的账号或密码不正确"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->UpdateSettings([](store::Settings& s) { s.RemoteDNS = false; });
    relay_ = buildinfo::DNSRelayInfo{"127.0.0.1", relay->port(), "vq-dns", c.password,
                                     fmt::format("127.0.0.1:{}", (*dns)->port())};
    Build();
    ASSERT_TRUE(app_->Connect(*Ctx()));
    const uint64_t answered = (*dns)->Answered();

    auto ctx = Ctx(65s);
    auto r = Drive([&] { return app_->SetRemoteDNS(*ctx, true); });
    State s = app_->State();
    const std::string config = testing::ReadFileOrEmpty(home_ / "config.yaml");
    EXPECT_EQ(s.Conn, ConnState::Connected);
    if (c.error_has.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(s.RemoteDNS);
      EXPECT_GE(s.RemoteDNSDelayMs, 1);
      EXPECT_GT((*dns)->Answered(), answered);  // the test query really went through
      EXPECT_TRUE(Saved().RemoteDNS);
      // Reconnected with the relay in the core's configuration.
      EXPECT_NE(config.find(core::kRelayProxyName), std::string::npos);
      EXPECT_NE(config.find(std::to_string(relay->port())), std::string::npos);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.error_has), std::string::npos) << r.error().text();
      EXPECT_FALSE(s.RemoteDNS);
      EXPECT_EQ(s.RemoteDNSDelayMs, 0);
      EXPECT_FALSE(s.RemoteDNSTesting);
      EXPECT_FALSE(Saved().RemoteDNS);
      EXPECT_EQ(config.find(core::kRelayProxyName), std::string::npos);
    }
    app_->Disconnect();
    EXPECT_EQ(*user_settings_, kUsersOwn);
    EXPECT_FALSE(sup_->Running());
  }
}

TEST_F(AppIntegrationTest, AdapterModeComesUpThroughTheHost) {
  testing::EnvScope tun("VQ_STANDIN_TUN", "ok:200");
  ASSERT_TRUE(app_->SetMode(*Ctx(), "tun"));
  auto ctx = Ctx(200s);
  // The adapter takes 200 ms of real time; the App polls it on its clock,
  // which moves only while the App sleeps between two looks, and at most
  // every 5 ms, so the 200 looks of the wait span a second or more.
  auto r = DriveAsleep([&] { return app_->Connect(*ctx); }, kAdapterPoll, 5ms);
  ASSERT_TRUE(r) << r.error().text();
  State s = app_->State();
  EXPECT_EQ(s.Conn, ConnState::Connected);
  EXPECT_EQ(s.Mode, Mode::TUN);
  EXPECT_EQ(s.ExitIP, Shown("127.0.0.2"));
  EXPECT_TRUE(sup_->Running());
  EXPECT_EQ(sup_->CorePid(), 0);  // the host runs it, not us
  // The adapter takes the traffic; the system proxy is left alone.
  EXPECT_EQ(*user_settings_, kUsersOwn);
  app_->Disconnect();
  EXPECT_FALSE(sup_->Running());
}

// The core's own adapter errors, as the Linux kernel words them, read from
// its log through the host's log file.
TEST_F(AppIntegrationTest, AdapterFailureReasonsComeFromTheCoresLog) {
  ASSERT_TRUE(app_->SetMode(*Ctx(), "tun"));
  const struct {
    const char* reason;
    std::string conn_error;
  } cases[] = {
      {"open /dev/net/tun: operation not permitted",
       "连接失败：创建虚拟网卡被拒绝，需要管理员权限。请在弹出授权时选择「是」"},
      {"configure tun interface: file exists",
       "连接失败：检测到上次残留的虚拟网卡尚未释放。请等待十几秒后重试；若反复出现，重启电脑可清除"},
      {"gvisor stack unavailable", "连接失败：虚拟网卡未能启动：gvisor stack unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    testing::EnvScope tun("VQ_STANDIN_TUN", std::string("fail:") + c.reason);
    auto ctx = Ctx(200s);
    auto fut = std::async(std::launch::async, [&] { return app_->Connect(*ctx); });
    // The line reaches us through core.log; only then may the adapter wait
    // run out.
    ASSERT_TRUE(Until([&] { return LogHas(*sup_, c.reason); }));
    // Time passes only while the App sleeps between looks at the adapter,
    // so the 60 s run out in the wait itself and nowhere before it.
    ASSERT_TRUE(UntilAsleep([&] { return fut.wait_for(0s) == std::future_status::ready; },
                            kAdapterPoll));
    ASSERT_FALSE(fut.get());
    EXPECT_EQ(app_->State().ConnError, c.conn_error);
    EXPECT_EQ(app_->State().Conn, ConnState::Disconnected);
    EXPECT_FALSE(sup_->Running());
    EXPECT_EQ(*user_settings_, kUsersOwn);
  }
}

TEST_F(AppIntegrationTest, RefusedElevationReconnectsInProxyMode) {
  ASSERT_TRUE(app_->Connect(*Ctx()));
  elevator_->refuse = true;
  auto ctx = Ctx();
  auto r = Drive([&] { return app_->SetMode(*ctx, "tun"); });
  ASSERT_TRUE(r) << r.error().text();
  State s = app_->State();
  EXPECT_EQ(s.Mode, Mode::Proxy);
  EXPECT_EQ(s.Conn, ConnState::Connected);
  EXPECT_EQ(s.ExitIP, Shown("127.0.0.2"));
  EXPECT_EQ(Saved().Mode, "proxy");
  EXPECT_EQ(user_settings_->Server, fmt::format("127.0.0.1:{}", sup_->MixedPort()));
}

TEST_F(AppIntegrationTest, GlobalRoutingWithoutAGroupFallsBackToRules) {
  (void)store_->SaveSubscription(fmt::format(R"(mixed-port: 7890
proxies:
  - {{name: "香港 01 2x", type: socks5, server: 127.0.0.1, port: {}}}
rules:
  - MATCH,香港 01 2x
)",
                                             fast_->port()),
                                 {1, "https://127.0.0.1/sub", 0});
  ASSERT_TRUE(app_->SetRouting(*Ctx(), "global"));
  ASSERT_TRUE(app_->Connect(*Ctx()));
  State s = app_->State();
  EXPECT_EQ(s.Routing, Routing::Rule);
  EXPECT_EQ(s.Degraded, kDegradedGlobal);
  EXPECT_EQ(s.ExitIP, Shown("127.0.0.2"));  // the rules still send it through the node
  EXPECT_EQ(Saved().Routing, "global");     // the user's choice is kept for next time
}

TEST_F(AppIntegrationTest, DelayTestsRunFourAtATimeThenCoolDown) {
  // Each test request is held until four are held together (the last two
  // wait out the second): more than four at once would be seen.
  auto target = CannedServer::Start(
      {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false, 4, 1000});
  ASSERT_TRUE(target);
  delay_url_ = target->URL("/generate_204");
  std::string nodes, members;
  for (int i = 1; i <= 10; ++i) {
    nodes += fmt::format("  - {{name: \"节点 {:02}\", type: socks5, server: 127.0.0.1, port: {}}}\n", i,
                         fast_->port());
    members += fmt::format("      - \"节点 {:02}\"\n", i);
  }
  (void)store_->SaveSubscription(
      "mixed-port: 7890\nproxies:\n" + nodes +
          "proxy-groups:\n  - name: \"节点选择\"\n    type: select\n    proxies:\n" + members +
          "rules:\n  - MATCH,节点选择\n",
      {1, "https://127.0.0.1/sub", 0});
  Build();
  ASSERT_TRUE(app_->Connect(*Ctx()));
  ASSERT_TRUE(Until([&] {
    auto g = app_->State().Group;
    return g && !g->Offline && g->Nodes.size() == 10;
  }));

  ASSERT_TRUE(app_->TestAllNodes(*Ctx()));
  EXPECT_EQ(target->Requests(), 10);
  EXPECT_EQ(target->MaxInFlight(), 4);
  for (const auto& n : app_->State().Group->Nodes) EXPECT_GT(n.DelayMs, 0) << n.Name;

  auto busy = app_->TestAllNodes(*Ctx());
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), ErrTestBusy()));
  clock_.Advance(10s);
  EXPECT_TRUE(Until([&] { return static_cast<bool>(app_->TestAllNodes(*Ctx())); }));
}

}  // namespace
}  // namespace velquora::app
