/*
 * Runs App::Start against a local fake panel and checks the state it leaves behind. The fixture
 * prepares an account, the endpoints and a factory for real panel clients; a test then adjusts
 * credentials, panel replies or settings, calls the Start helper and reads a snapshot. The helper
 * also closes the app, so background work has ended before anything is checked. Scenarios that
 * need a fresh app build their own AppRig.
 */
#include <gtest/gtest.h>

#include "app/fakes_test.h"
#include "fakepanel/fake_panel.h"
#include "panel/client.h"

namespace velquora::app {
namespace {

// Changes to deps, resolver, store or panel belong before Start, which runs the whole start-up and
// shuts the app down again.
class StartupTest : public AppFixture {
 protected:
  StartupTest() {
    auto p = fakepanel::FakePanel::Start();
    EXPECT_TRUE(p);
    panel = std::move(*p);
    // The tests expect these numbers back: 1234 cents, and 1 << 30 = 1,073,741,824 bytes as the
    // subscription's total.
    account = panel->AddAccount({.email = "me@example.com", .password = "pw", .balance_cents = 1234,
                                 .plan_id = 3, .transfer_enable = 1 << 30});
    // The first host does not answer; the second is the panel.
    resolver->result.Endpoints.APIHosts = {"http://127.0.0.1:1", panel->URL()};
    resolver->result.Endpoints.Notice = "维护通知";
    resolver->result.Source = "remote";
    deps.NewPanel = [](const std::string& host) { return std::make_shared<panel::Client>(host); };
  }

  void SaveCredentials() {
    ASSERT_TRUE(store->SaveCredentials({account.auth_data, account.token, account.email, 1}));
  }

  void Start() {
    // The deadline keeps a stuck start-up from hanging the test run.
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 180s);
    app()->Start(*ctx);
    app()->Close();  // joins the exit address lookup and the other tasks started
  }

  std::unique_ptr<fakepanel::FakePanel> panel;
  fakepanel::Account account;
};

TEST_F(StartupTest, SavedSessionLoadsThroughTheFirstHostThatAnswers) {
  SaveCredentials();
  // No core runs in this test, so the group can only come from this saved list; Offline below
  // marks that.
  store->SaveNodeList({"节点选择", {{"A", "ss"}}});
  Start();
  State s = app()->State();
  EXPECT_EQ(s.Phase, Phase::Ready);
  EXPECT_EQ(s.Progress, "");
  EXPECT_EQ(s.Notice, "维护通知");
  ASSERT_NE(s.Account, nullptr);
  EXPECT_EQ(s.Account->Email, "me@example.com");
  EXPECT_EQ(s.Account->BalanceCents, 1234);
  ASSERT_NE(s.Subscription, nullptr);
  EXPECT_EQ(s.Subscription->TotalBytes, 1 << 30);
  EXPECT_EQ(s.Subscription->FetchedAt, 1);
  ASSERT_NE(s.Group, nullptr);
  EXPECT_TRUE(s.Group->Offline);
  EXPECT_EQ(s.ExitIP, std::string(kDirectIP) + " · 中国");
  // The panel's own request log proves that the second host was used after the first gave no
  // answer.
  EXPECT_FALSE(panel->RequestsTo("user/info").empty());
}

// A 403 on the account request means the session is over. The saved credentials must go as well,
// or the next start would try them again.
TEST_F(StartupTest, RejectedCredentialsAskForALoginAndAreDeleted) {
  SaveCredentials();
  panel->Respond("GET", "user/info", fakepanel::FakePanel::Failure(403, "未登录或登陆已过期"));
  Start();
  State s = app()->State();
  EXPECT_EQ(s.Phase, Phase::NeedLogin);
  EXPECT_EQ(s.Error, "登录状态已过期，请重新登录");
  EXPECT_FALSE(store->LoadCredentials().has_value());
}

// A 500 says nothing about the session, so the user stays signed in: the account record is missing
// while the subscription still loads.
TEST_F(StartupTest, AccountFailureAloneStillReachesReady) {
  SaveCredentials();
  panel->Respond("GET", "user/info", fakepanel::FakePanel::Failure(500, "服务器错误"));
  Start();
  State s = app()->State();
  EXPECT_EQ(s.Phase, Phase::Ready);
  EXPECT_EQ(s.Account, nullptr);
  EXPECT_NE(s.Subscription, nullptr);
}

TEST_F(StartupTest, WithoutCredentialsTheLoginScreenAndTheDirectAddress) {
  Start();
  State s = app()->State();
  EXPECT_EQ(s.Phase, Phase::NeedLogin);
  EXPECT_EQ(s.Progress, "");
  EXPECT_EQ(s.ExitIP, std::string(kDirectIP) + " · 中国");
}

TEST_F(StartupTest, EndsFatalWithoutBuildSettingsOrHosts) {
  deps.Configured = [] { return false; };
  Start();
  EXPECT_EQ(app()->State().Phase, Phase::Fatal);
  EXPECT_EQ(app()->State().Error,
            "客户端构建配置不完整，无法获取服务器地址。请联系客服并说明这是安装包的问题。");

  // The fixture's app has already been started and closed, so the second scenario gets its own.
  AppRig rig;
  rig.resolver->result.Endpoints.APIHosts.clear();
  rig.app()->Start(*rig.Ctx());
  EXPECT_EQ(rig.app()->State().Error, "无法获取服务器地址，请检查网络后重启应用。");
}

TEST_F(StartupTest, SavedPreferencesAreRestoredOnlyWhenExact) {
  struct Case {
    store::Settings saved;
    Mode mode;
    Routing routing;
  };
  // Matching is case-sensitive: "TUN" and "Global" are no known texts, so the defaults Proxy and
  // Rule remain.
  const Case cases[] = {
      {{"tun", "", true, "global"}, Mode::TUN, Routing::Global},
      {{"TUN", "", false, "Global"}, Mode::Proxy, Routing::Rule},
  };
  for (const auto& c : cases) {
    AppRig rig;
    // Start-up stops right after the preferences are restored, so no later step can touch the
    // values checked here.
    rig.deps.Configured = [] { return false; };
    rig.store->UpdateSettings([&](store::Settings& s) { s = c.saved; });
    rig.app()->Start(*rig.Ctx());
    State s = rig.app()->State();
    EXPECT_EQ(s.Mode, c.mode);
    EXPECT_EQ(s.Routing, c.routing);
    EXPECT_EQ(s.RemoteDNS, c.saved.RemoteDNS);
  }
}

}  // namespace
}  // namespace velquora::app
