// App against real components: the stand-in core really carries the
// traffic, the relays really leave from 127.0.0.2 and 127.0.0.3, and the
// echo service really sees where a request came from, so "the exit address
// changed" is a fact here and not a fake.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/real_deps.h"
#include "base/clock.h"
#include "bundle/bundle.h"
#include "core/api.h"
#include "core/supervisor.h"
#include "netcheck/prober.h"
#include "platform/known_folders.h"
#include "sandbox/echo_service.h"
#include "sandbox/listener.h"
#include "sandbox/relay.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "sysproxy/manager.h"

namespace velquora::app {
namespace {

using namespace std::chrono_literals;

// The user's own proxy settings, kept in memory; shared so the test can look
// at them after the manager has taken its store.
class MemoryProxyStore : public platform::ProxySettingsStore {
 public:
  explicit MemoryProxyStore(std::shared_ptr<platform::ProxySettings> s) : s_(std::move(s)) {}
  base::Result<platform::ProxySettings> Read() override { return *s_; }
  base::Status Write(const platform::ProxySettings& s) override {
    *s_ = s;
    return base::Ok();
  }
  base::Status Notify() override { return base::Ok(); }

 private:
  std::shared_ptr<platform::ProxySettings> s_;
};

const platform::ProxySettings kUsersOwn{true, "10.0.0.1:3128", "intranet.local"};

class AppIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bundle::Extract(home_.str(), "test"));
    auto echo = sandbox::EchoService::Start();
    ASSERT_TRUE(echo);
    echo_ = std::move(*echo);
    fast_ = StartRelay("127.0.0.2");
    bypass_ = StartRelay("127.0.0.1");  // leaves from where the direct path does
    ASSERT_TRUE(fast_ && bypass_);

    store_ = std::make_shared<store::Store>((home_ / "data").string(), std::nullopt, clock_);
    (void)store_->SaveSubscription(Profile(), {1, "https://127.0.0.1/sub", 0});

    *user_settings_ = kUsersOwn;
    sup_ = std::make_shared<core::Supervisor>(core::SupervisorPaths{
        (home_ / platform::CoreExeName()).string(), home_.str(), (home_ / "config.yaml").string(),
        (home_ / "geoip.metadb").string()});
    Deps d;
    d.Store = store_;
    d.Core = AdaptSupervisor(sup_);
    d.Control = AdaptController(std::make_shared<core::API>("http://127.0.0.1:1/generate_204"));
    d.Proxy = AdaptProxyManager(std::shared_ptr<sysproxy::Manager>(sysproxy::Manager::NewWithStore(
        std::make_unique<MemoryProxyStore>(user_settings_), (home_ / "sysproxy.json").string())));
    d.Prober = AdaptProber(std::make_shared<netcheck::Prober>(std::nullopt, echo_->ProxyProviders()));
    d.Clock = &clock_;
    d.Configured = [] { return true; };
    d.BuildRelay = [] { return std::nullopt; };
    app_ = App::New(std::move(d));
    // The direct address, as start-up would record it.
    app_->RefreshExitIP(*Ctx());
    ASSERT_EQ(app_->State().ExitIP, Shown("127.0.0.1"));
  }

  void TearDown() override {
    if (app_) {
      app_->Disconnect();
      app_->Close();
    }
    // Whatever happened, the user's settings are back and no core runs.
    EXPECT_EQ(*user_settings_, kUsersOwn);
    EXPECT_FALSE(sup_->Running());
  }

  static std::unique_ptr<sandbox::Relay> StartRelay(const std::string& exit) {
    sandbox::RelayOptions o;
    o.exit_address = exit;
    auto r = sandbox::Relay::Start(o);
    return r ? std::move(*r) : nullptr;
  }

  std::string Profile() {
    return fmt::format(R"(mixed-port: 7890
mode: rule
proxies:
  - name: "香港 01 2x"
    type: socks5
    server: 127.0.0.1
    port: {}
  - name: "绕行节点"
    type: socks5
    server: 127.0.0.1
    port: {}
  - name: "失效节点"
    type: socks5
    server: 127.0.0.1
    port: 1
proxy-groups:
  - name: "节点选择"
    type: select
    proxies:
      - "香港 01 2x"
      - "绕行节点"
      - "失效节点"
rules:
  - MATCH,节点选择
)",
                       fast_->port(), bypass_->port());
  }

  static std::string Shown(const std::string& loopback) {
    auto id = sandbox::IdentityFor(loopback);
    return netcheck::IPInfo{id.ip, id.chinese}.Display();
  }

  base::ContextPtr Ctx(base::Duration limit = 50s) {
    return base::Context::WithTimeout(base::Context::Background(), limit, clock_);
  }

  // Waits in real time (bounded) until cond holds, moving the manual clock by
  // `step` each round so App's polls and retries come due.
  template <typename Cond>
  bool Until(Cond cond, base::Duration step = 0s) {
    for (int i = 0; i < 3000; ++i) {
      if (cond()) return true;
      if (step > 0s) clock_.Advance(step);
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  }

  void Remember(const std::string& node) {
    store_->UpdateSettings([&](store::Settings& s) { s.Node = node; });
  }

  testing::TempDir home_;
  base::ManualClock clock_;
  std::unique_ptr<sandbox::EchoService> echo_;
  std::unique_ptr<sandbox::Relay> fast_, bypass_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<platform::ProxySettings> user_settings_ = std::make_shared<platform::ProxySettings>();
  std::shared_ptr<core::Supervisor> sup_;
  std::shared_ptr<App> app_;
};

TEST_F(AppIntegrationTest, ConnectShowsTheNodesExitAndDisconnectRestores) {
  ASSERT_TRUE(app_->Connect(*Ctx()));
  State s = app_->State();
  EXPECT_EQ(s.Conn, ConnState::Connected);
  EXPECT_EQ(s.ExitIP, Shown("127.0.0.2"));
  EXPECT_NE(Shown("127.0.0.2"), Shown("127.0.0.1"));
  EXPECT_TRUE(user_settings_->Enabled);
  EXPECT_EQ(user_settings_->Server, fmt::format("127.0.0.1:{}", sup_->MixedPort()));
  // The relay counts a connection's bytes as they pass, on its own thread.
  EXPECT_TRUE(Until([&] { return fast_->BytesUp() > 0u; }));

  app_->Disconnect();
  EXPECT_EQ(*user_settings_, kUsersOwn);
  EXPECT_FALSE(sup_->Running());
  EXPECT_EQ(app_->State().ExitIP, "");
}

TEST_F(AppIntegrationTest, TrafficThatBypassesTheNodeFailsTheCheck) {
  Remember("绕行节点");
  auto ctx = Ctx();
  auto fut = std::async(std::launch::async, [&] { return app_->Connect(*ctx); });
  ASSERT_TRUE(Until([&] { return app_->State().ConnProgress == "正在检测出口 IP"; }));
  ASSERT_TRUE(Until([&] { return fut.wait_for(0s) == std::future_status::ready; }, 500ms));
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("出口 IP 和未连接时一样，流量没有走节点"), std::string::npos);
  EXPECT_EQ(app_->State().ConnError,
            "已连上节点但网络不通（出口 IP 检测未通过），已自动断开。可换个节点再试");
  EXPECT_EQ(*user_settings_, kUsersOwn);
  EXPECT_FALSE(sup_->Running());
}

TEST_F(AppIntegrationTest, DeadNodeFailsAfterTheCheckRunsOutOnTheManualClock) {
  Remember("失效节点");
  auto ctx = Ctx();
  auto fut = std::async(std::launch::async, [&] { return app_->Connect(*ctx); });
  ASSERT_TRUE(Until([&] { return app_->State().ConnProgress == "正在检测出口 IP"; }));
  const base::TimePoint start = clock_.Now();
  ASSERT_TRUE(Until([&] { return fut.wait_for(0s) == std::future_status::ready; }, 500ms));
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrVerifyFailed()));
  EXPECT_GE(clock_.Now() - start, 12s);
  EXPECT_EQ(app_->State().VerifyFailures, 1);
  EXPECT_EQ(*user_settings_, kUsersOwn);
}

TEST_F(AppIntegrationTest, DisconnectDuringConnectRollsBack) {
  auto ctx = Ctx();
  auto fut = std::async(std::launch::async, [&] { return app_->Connect(*ctx); });
  ASSERT_TRUE(Until([&] { return app_->State().Conn == ConnState::Connecting; }));
  app_->Disconnect();
  auto r = fut.get();
  // Either the connect was cut short, or it had just finished and the
  // disconnect undid it; both end disconnected with the settings restored.
  if (!r) {
    EXPECT_EQ(app_->State().ConnError, "");
  }
  EXPECT_EQ(app_->State().Conn, ConnState::Disconnected);
  EXPECT_EQ(*user_settings_, kUsersOwn);
  EXPECT_FALSE(sup_->Running());
}

// Opens a tunnel through the core's mixed port to the echo service and
// makes one request on it, leaving the connection open so the core lists it
// across usage polls.
sandbox::Fd OpenTunnel(int mixed, int echo_port) {
  auto fd = sandbox::DialFrom("", "127.0.0.1", static_cast<uint16_t>(mixed));
  if (!fd) return {};
  std::string connect = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", echo_port);
  std::string get = fmt::format("GET /ip HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", echo_port);
  char buf[4096];
  sandbox::WriteAll(fd->get(), connect.data(), connect.size());
  ::read(fd->get(), buf, sizeof buf);
  sandbox::WriteAll(fd->get(), get.data(), get.size());
  ::read(fd->get(), buf, sizeof buf);
  return std::move(*fd);
}

TEST_F(AppIntegrationTest, KilledCoreEndsTheSessionAndFilesBilledTraffic) {
  ASSERT_TRUE(app_->Connect(*Ctx()));
  clock_.Advance(1s);  // a first poll, before the tunnel's bytes
  sandbox::Fd tunnel = OpenTunnel(sup_->MixedPort(), echo_->port());
  ASSERT_TRUE(tunnel.valid());
  ASSERT_TRUE(Until(
      [&] {
        auto s = app_->State().Session;
        return s && s->ProxiedBytes > 0;
      },
      1s));
  auto session = app_->State().Session;
  EXPECT_EQ(session->NodeName, "香港 01 2x");
  EXPECT_EQ(session->BilledBytes, 2 * session->ProxiedBytes);

  ASSERT_GT(sup_->CorePid(), 0);
  ASSERT_EQ(::kill(sup_->CorePid(), SIGKILL), 0);
  ASSERT_TRUE(Until([&] { return !sup_->Running(); }));
  ASSERT_TRUE(Until(
      [&] {
        State s = app_->State();
        return s.Conn == ConnState::Disconnected && !s.ConnError.empty();
      },
      1s));
  EXPECT_EQ(app_->State().ConnError, "内核意外退出，已自动断开。请重新连接");
  EXPECT_EQ(*user_settings_, kUsersOwn);
  auto history = app_->TrafficHistory();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_GT(history[0].UsedBytes, 0);
}

}  // namespace
}  // namespace velquora::app
