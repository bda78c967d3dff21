// App's account side against the fake panel over real HTTP: the real panel
// client and store, the manual clock for every wait (the panel's Date header
// follows it, so the panel-corrected clock does too), and fakes for the core,
// the system proxy and the prober, which these flows only touch at connect.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/account_rules.h"
#include "app/fakes_test.h"
#include "fakepanel/fake_panel.h"
#include "logging/logging.h"
#include "panel/client.h"
#include "support/gate.h"
#include "support/wait_until.h"

namespace velquora::app {
namespace {

using fakepanel::FakePanel;
using fakepanel::json;

// The smallest profile these tests need, with one proxy. Cached copies are compared with it byte
// for byte.
constexpr const char* kProfile =
    "mixed-port: 7890\nproxies:\n  - {name: 香港 01, type: socks5, server: 127.0.0.1, port: 1}\n";

// The limit is 20 seconds of real time, independent of the manual clock. A condition may advance
// that clock itself, which several tests use to let timers fire while they wait.
bool Eventually(const std::function<bool()>& cond) {
  return velquora::testing::WaitUntil(cond, std::chrono::seconds(20));
}

// Joins the rig's fakes to a running panel server. The constructor seeds the panel and points the
// resolver and the client factory at it before a test first uses app(); tests then change the
// panel's state and watch what App makes of it.
class AccountTest : public ::testing::Test, public AppRig {
 protected:
  AccountTest() {
    fakepanel::Options o;
    // Panel and App share one clock, so expiry times and timestamps agree however far a test moves
    // it.
    o.clock = &clock;
    auto p = FakePanel::Start(o);
    EXPECT_TRUE(p);
    panel = std::move(*p);
    panel->SetDate([this] { return fakepanel::FormatHTTPDate(clock.Now()); });
    panel->WithState([](fakepanel::State& s) {
      s.profile = kProfile;
      // The shop tests rely on these details: plan 1 has markup in its description and no reset
      // pack, plan 2 has a reset pack.
      s.plans = json::array({
          fakepanel::MakePlan(1, "标准版", {{"month_price", 1500}, {"year_price", 15000}},
                              "<p>适合<b>日常</b>使用</p>"),
          fakepanel::MakePlan(2, "高级版", {{"month_price", 3000}, {"reset_price", 500}}),
      });
      s.payment_methods = json::array({{{"id", 1}, {"name", "支付宝"}, {"payment", "alipay"}}});
    });
    // A snapshot of the account as created, on plan 2 with 100 GiB. Later changes go through
    // SetAccount and do not show up here.
    me = panel->AddAccount({.email = "me@example.com", .password = "right-password",
                            .plan_id = 2, .transfer_enable = 100LL << 30});
    resolver->result.Endpoints.APIHosts = {panel->URL()};
    resolver->result.Source = "remote";
    deps.NewPanel = panel::NewFactory({.clock = &clock});
  }

  // The panel is a member of this class and is destroyed before the rig's own members, so App has
  // to stop its background work while the server still exists.
  ~AccountTest() override {
    if (app_) app_->Close();
  }

  void StartApp() {
    auto ctx = Ctx(180s);
    app()->Start(*ctx);
  }

  // Signs in from the login screen and waits for the session to load.
  void SignIn() {
    StartApp();
    // A failed ASSERT in this helper returns from the helper, not from the test that called it.
    ASSERT_EQ(app()->State().Phase, Phase::NeedLogin);
    ASSERT_TRUE(app()->Login(*Ctx(), me.email, me.password));
    ASSERT_TRUE(Eventually([&] { return app()->State().Phase == Phase::Ready; }))
        << app()->State().Error;
  }

  // Edits the account on the panel alone; App learns of the change with its next request.
  void SetAccount(const std::function<void(fakepanel::Account&)>& change) {
    panel->WithState([&](fakepanel::State& s) {
      for (auto& a : s.accounts) {
        if (a.email == me.email) change(a);
      }
    });
  }

  int64_t NowUnix() { return store::UnixSeconds(clock.Now()); }

  // Moves the manual clock in steps of `step`, pausing in real time between
  // steps so the tasks that woke up can finish their requests.
  void AdvanceBy(base::Duration total, base::Duration step = 1s) {
    // Runs total divided by step rounds, rounded up, each costing at least 15 ms of real time: 960
    // s in steps of 4 s is 240 rounds, or about 3.6 s.
    for (base::Duration done{0}; done < total; done += step) {
      clock.Advance(step);
      std::this_thread::sleep_for(15ms);
    }
  }

  std::unique_ptr<FakePanel> panel;
  fakepanel::Account me;
};

// --- Sign-in and lockout -----------------------------------------------------

TEST_F(AccountTest, FiveWrongPasswordsLockTheAddressAndTheSixthSendsNothing) {
  StartApp();
  // The same address in capitals and with blanks shares one entry, while the
  // panel receives each spelling as typed.
  const std::string spellings[] = {"me@example.com", " ME@Example.com ", "Me@example.com",
                                   "me@example.com", "ME@EXAMPLE.COM"};
  // The first failure gives no count, the next three announce 3, 2 and 1 attempts left, and the
  // fifth locks the address.
  for (int i = 0; i < 5; ++i) {
    auto r = app()->Login(*Ctx(), spellings[i], "wrong");
    ASSERT_FALSE(r);
    const std::string& text = r.error().text();
    EXPECT_TRUE(text.starts_with("邮箱或密码错误")) << text;
    if (i == 0) {
      EXPECT_EQ(text, "邮箱或密码错误");
    }
    if (i >= 1 && i <= 3) {
      EXPECT_NE(text.find(fmt::format("还可尝试 {} 次", 4 - i)), std::string::npos) << text;
    }
    if (i == 4) {
      // Either figure is accepted because the time left of the hour may be rounded down.
      EXPECT_TRUE(text.find("请在 59 分钟 后重试") != std::string::npos ||
                  text.find("请在 60 分钟 后重试") != std::string::npos)
          << text;
    }
  }
  auto logins = panel->RequestsTo("passport/auth/login");
  ASSERT_EQ(logins.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(logins[i].form.Get("email"), spellings[i]);

  // The password is correct this time, so the refusal can come from nothing but the local lock;
  // the request count below stays at 5.
  auto sixth = app()->Login(*Ctx(), "me@example.com", me.password);
  ASSERT_FALSE(sixth);
  EXPECT_TRUE(base::Is(sixth.error(), ErrAccountLocked()));
  EXPECT_TRUE(sixth.error().text().starts_with("app: 账号已被锁定: 密码错误次数过多"));
  EXPECT_EQ(panel->RequestsTo("passport/auth/login").size(), 5u);
  EXPECT_TRUE(app()->LoginStateFor("me@example.com").Locked);

  // A reset clears the count: the next wrong password is the first again.
  ASSERT_TRUE(app()->ForgetPassword(*Ctx(), "me@example.com", "123456", "new-password"));
  EXPECT_FALSE(app()->LoginStateFor("me@example.com").Locked);
  auto again = app()->Login(*Ctx(), "me@example.com", "wrong");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "邮箱或密码错误");
  // One failure out of five, so the counter started afresh after the reset.
  EXPECT_EQ(app()->LoginStateFor("me@example.com").RemainingAttempts, 4);
}

TEST_F(AccountTest, ServerFailuresAreNotCountedButTryLaterLocksAtOnce) {
  StartApp();
  panel->Respond("POST", "passport/auth/login", FakePanel::Failure(500, "服务器内部错误"));
  // Six failures are one more than the limit, so any counting would have locked the address.
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(app()->Login(*Ctx(), me.email, "x"));
  EXPECT_EQ(app()->LoginStateFor(me.email).RemainingAttempts, 5);

  // A sign-in that never answers ends with its context and is not counted.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  panel->ClearCanned();
  // The handler blocks a server thread and captures locals by reference, so it has to be released
  // before the test ends.
  panel->Handle("POST", "passport/auth/login", [&](const httpserver::Request&) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    return FakePanel::Failure(400, "邮箱或密码错误");
  });
  auto ctx = Ctx();
  auto fut = std::async(std::launch::async, [&] { return app()->Login(*ctx, me.email, "x"); });
  // Six requests came from the loop above and this is the seventh. Waiting for it makes sure that
  // the cancel hits a request already on its way.
  ASSERT_TRUE(Eventually([&] { return panel->RequestsTo("passport/auth/login").size() == 7; }));
  ctx->Cancel();
  // The handler is still blocked at this point, so it is the cancelled context that ends the call.
  EXPECT_FALSE(fut.get());
  {
    std::lock_guard l(mu);
    // Set under the mutex so the waiting handler cannot miss the change between testing the flag
    // and going to sleep.
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(app()->LoginStateFor(me.email).RemainingAttempts, 5);

  panel->ClearCanned();
  panel->Respond("POST", "passport/auth/login", FakePanel::Failure(429, "请求过于频繁，请稍后再试"));
  // A single such answer is enough to lock, while the attempts counted so far are still zero.
  auto r = app()->Login(*Ctx(), me.email, "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("账号已被锁定"), std::string::npos) << r.error().text();
  // Asked with a leading blank and other capitals, which must lead to the same entry.
  EXPECT_TRUE(app()->LoginStateFor(" Me@Example.com").Locked);
}

// Answers in which the panel never judged the password - a portal's or
// maintenance page, an envelope cut off, an answer without its keys - are
// not counted toward the lockout, read as one plain text each, and are
// logged with their technical detail (never the password).
TEST_F(AccountTest, OnlyThePanelsVerdictCountsTowardTheLockout) {
  StartApp();
  struct Case {
    const char* what;
    httpserver::Response answer;
  };
  const Case cases[] = {
      {"portal page with 200", httpserver::Response::Text(200, "<html>请先认证</html>", "text/html")},
      {"maintenance page with 403",
       httpserver::Response::Text(403, "<html><body>维护中</body></html>", "text/html")},
      {"envelope cut off", httpserver::Response::JSON(400, "{\"status\":\"fail\",\"message\":\"邮")},
      {"answer without its keys", FakePanel::Envelope(200, json::object())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logging::CaptureForTest cap;
    panel->ClearCanned();
    panel->Respond("POST", "passport/auth/login", c.answer);
    for (int i = 0; i < 6; ++i) {
      auto r = app()->Login(*Ctx(), me.email, me.password);
      ASSERT_FALSE(r);
      EXPECT_EQ(userText(r.error()), kLoginUnanswered);
      EXPECT_EQ(r.error().text().find("HTTP"), std::string::npos) << r.error().text();
    }
    EXPECT_EQ(app()->LoginStateFor(me.email).RemainingAttempts, 5);
    EXPECT_TRUE(cap.Contains("登录失败"));
    EXPECT_FALSE(cap.Contains(me.password));
  }
  // The panel's own verdict still counts, and is logged too.
  logging::CaptureForTest cap;
  panel->ClearCanned();
  auto wrong = app()->Login(*Ctx(), me.email, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(userText(wrong.error()), "邮箱或密码错误");
  EXPECT_EQ(app()->LoginStateFor(me.email).RemainingAttempts, 4);
  EXPECT_TRUE(cap.Contains("登录失败"));
  EXPECT_FALSE(cap.Contains("wrong"));
}

// Sign-in returns once the credentials are saved; the session then loads in
// the background, so a subscription host that hangs holds up neither the
// call nor the page, and the load finishes when the host answers.
TEST_F(AccountTest, SignInReturnsBeforeTheSessionHasLoaded) {
  StartApp();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds the profile download until the flag is set, which freezes the session in the middle of
  // loading.
  panel->Handle("GET", "client/subscribe", [&](const httpserver::Request&) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    auto r = httpserver::Response::Text(200, kProfile);
    return r;
  });
  ASSERT_TRUE(app()->Login(*Ctx(), me.email, me.password));
  // The download has not been released yet, so the credentials were stored without waiting for it.
  auto saved = store->LoadCredentials();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Email, me.email);
  // This progress text shows that loading has reached the blocked download; the phase check after
  // it is meaningful only then.
  ASSERT_TRUE(Eventually([&] { return app()->State().Progress == "正在获取节点配置"; }));
  EXPECT_EQ(app()->State().Phase, Phase::Starting);
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return app()->State().Phase == Phase::Ready; }));
  auto cached = store->LoadSubscription();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Content, kProfile);
  // The late answer counts as a normal download, so the session is not marked as degraded.
  EXPECT_EQ(app()->State().Degraded, "");
}

TEST_F(AccountTest, LogoutForgetsTheSessionButKeepsThePreferences) {
  // The fields are mode, node, remote DNS and routing, in that order.
  store->SaveSettings({"tun", "香港 01", true, "global"});
  SignIn();
  app()->Logout();
  State s = app()->State();
  EXPECT_EQ(s.Phase, Phase::NeedLogin);
  EXPECT_EQ(s.Account, nullptr);
  EXPECT_EQ(s.Subscription, nullptr);
  EXPECT_EQ(s.Access, Access::None);
  EXPECT_FALSE(store->LoadCredentials());
  EXPECT_FALSE(store->LoadSubscription());
  store::Settings after = Saved();
  EXPECT_EQ(after.Mode, "tun");
  EXPECT_EQ(after.Routing, "global");
  EXPECT_TRUE(after.RemoteDNS);
  // The chosen node is the exception among the settings: it was saved as "香港 01" and is empty
  // after the logout.
  EXPECT_EQ(after.Node, "");
}

// --- Profile download --------------------------------------------------------

// Three candidates (two alternative hosts and the panel's own URL) at start-up.
TEST_F(AccountTest, StartupDownloadRoundsOverTheCandidateHosts) {
  auto refusing1 = FakePanel::Start();  // knows no token: 403
  auto refusing2 = FakePanel::Start();
  ASSERT_TRUE(refusing1 && refusing2);
  // The panel's list of refused hosts holds host and port without the scheme.
  const std::string own_host = panel->URL().substr(std::string("http://").size());
  const std::string own_sub = panel->URL() + "/api/v1/client/subscribe?token=" + me.token;
  // The failures are candidates times rounds: three hosts tried in three rounds give 9 log lines,
  // and one round gives 3.
  struct Case {
    const char* what;
    std::vector<std::string> sub_hosts;
    std::string subscribe_url;  // empty: the panel's own
    bool own_refuses;
    bool cached;
    Phase phase;
    std::string degraded;
    size_t failures;  // "订阅地址不可用" lines
  };
  // Nothing is expected to listen on these low loopback ports, so connections are refused at once.
  const std::string closed1 = "http://127.0.0.1:1", closed2 = "http://127.0.0.1:2";
  const std::string closed_own = "http://127.0.0.1:3/api/v1/client/subscribe?token=" + me.token;
  const Case cases[] = {
      {"all refuse the connection, cache kept", {closed1, closed2}, closed_own, false, true,
       Phase::Ready, std::string(kDegradedCached), 9},
      {"all refuse the connection, nothing cached", {closed1, closed2}, closed_own, false, false,
       Phase::Fatal, "", 9},
      {"all answer 403: no further rounds", {(*refusing1)->URL(), (*refusing2)->URL()}, "", true,
       false, Phase::Ready, std::string(kDegradedRefused), 3},
      {"one 403 and two unreachable: rounds go on", {(*refusing1)->URL(), closed1}, closed_own,
       false, true, Phase::Ready, std::string(kDegradedCached), 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets a new App, store and clock, while the panel server is shared. A new rig
    // already holds a cached profile, which is why cases without a cache clear it.
    AppRig rig;
    rig.resolver->result.Endpoints.APIHosts = {panel->URL()};
    rig.resolver->result.Endpoints.SubHosts = c.sub_hosts;
    rig.deps.NewPanel = panel::NewFactory({.clock = &rig.clock});
    // The panel's date has to follow this rig's clock, not the fixture's, for as long as this case
    // runs.
    panel->SetDate([&rig] { return fakepanel::FormatHTTPDate(rig.clock.Now()); });
    if (!c.cached) rig.store->ClearSubscription();
    // With saved credentials Start loads the session directly instead of stopping at the login
    // screen.
    ASSERT_TRUE(rig.store->SaveCredentials({me.auth_data, me.token, me.email, 1}));
    panel->ClearCanned();
    panel->WithState([&](fakepanel::State& s) {
      s.refused_sub_hosts.clear();
      if (c.own_refuses) s.refused_sub_hosts.insert(own_host);
    });
    // A canned answer replaces the subscription address. Without it the panel hands out its own,
    // which then refuses or serves as set above.
    if (!c.subscribe_url.empty()) {
      panel->Respond("GET", "user/getSubscribe",
                     FakePanel::Envelope(200, {{"subscribe_url", c.subscribe_url},
                                               {"u", 0}, {"d", 0}, {"transfer_enable", 1 << 30},
                                               {"expired_at", nullptr}, {"plan_id", 2}}));
    }
    std::vector<std::string> progress;
    std::mutex mu;
    auto unsub = rig.app()->Subscribe([&](State s) {
      std::lock_guard l(mu);
      // Repeated states with the same progress are collapsed. The mutex is needed because
      // notifications may come from other threads.
      if (progress.empty() || progress.back() != s.Progress) progress.push_back(s.Progress);
    });
    logging::CaptureForTest cap;
    rig.app()->Start(*rig.Ctx(180s));
    // Closing first ends the background work, so the state, the log and the recorded progress are
    // final when they are read.
    rig.app()->Close();
    unsub();
    State s = rig.app()->State();
    EXPECT_EQ(s.Phase, c.phase);
    EXPECT_EQ(s.Degraded, c.degraded);
    if (c.phase == Phase::Fatal) {
      EXPECT_EQ(s.Error, "无法获取节点配置，且本地没有可用的缓存。请检查网络后重试，或联系客服。");
    }
    size_t failures = 0;
    std::set<std::string> attempts;
    for (const auto& line : cap.Lines()) {
      if (line.find("订阅地址不可用，尝试下一个") == std::string::npos) continue;
      failures++;
      for (const char* a : {"attempt=1", "attempt=2", "attempt=3"}) {
        if (line.find(a) != std::string::npos) attempts.insert(a);
      }
    }
    EXPECT_EQ(failures, c.failures);
    // Collecting the distinct attempt numbers separates three rounds over three hosts from nine
    // failures within one round.
    EXPECT_EQ(attempts.size(), c.failures == 9 ? 3u : 1u);
    std::lock_guard l(mu);
    const bool retried = std::count(progress.begin(), progress.end(), "正在获取节点配置（第 1 次重试）") &&
                         std::count(progress.begin(), progress.end(), "正在获取节点配置（第 2 次重试）");
    // Both retry messages must appear when there were three rounds; with a single round they must
    // not both be there.
    EXPECT_EQ(retried, c.failures == 9);
  }
  // The handler set in the loop refers to a rig that no longer exists, so it is replaced with the
  // fixture's clock.
  panel->SetDate([this] { return fakepanel::FormatHTTPDate(clock.Now()); });
}

// A 200 answer that is not a profile the core can run is a failed candidate:
// the good cached profile stays, and a valid answer from the next candidate
// is taken.
TEST_F(AccountTest, DownloadsThatAreNotProfilesNeverReplaceTheCache) {
  // The trailing comment leaves the meaning unchanged but makes this text distinguishable from the
  // profile the panel serves.
  const std::string good_cache = std::string(kProfile) + "# cached\n";
  (void)store->SaveSubscription(good_cache, {1, "https://127.0.0.1/sub", 0});
  // All are sent with status 200. They include an HTML page, valid YAML with an empty proxy list,
  // and a profile that breaks off inside a flow mapping.
  const std::string bodies[] = {
      "<!DOCTYPE html><html><body>欢迎访问</body></html>",
      "c3M6Ly9ZV1Z6TFRJMU5pMW5ZMjA2Y0dGemN3QDEyNy4wLjAuMTo4Mzg4",
      "mixed-port: 7890\nproxies: []\n",
      std::string(kProfile) + "  - {name: 香港 02, type: socks5, ser",  // cut off mid-way
  };
  StartApp();
  ASSERT_TRUE(app()->Login(*Ctx(), me.email, me.password));
  ASSERT_TRUE(Eventually([&] { return app()->State().Phase == Phase::Ready; }));
  for (const auto& body : bodies) {
    panel->Respond("GET", "client/subscribe", httpserver::Response::Text(200, body));
    auto r = app()->RefreshSubscription(*Ctx());
    EXPECT_FALSE(r);
    auto cached = store->LoadSubscription();
    ASSERT_TRUE(cached);
    // Two texts are allowed because signing in may already have replaced the seeded cache with the
    // panel's profile; none of the bad bodies may ever appear.
    EXPECT_TRUE(cached->Content == good_cache || cached->Content == kProfile)
        << cached->Content.substr(0, 80);
  }
  panel->ClearCanned();
  ASSERT_TRUE(app()->RefreshSubscription(*Ctx()));
  EXPECT_EQ(store->LoadSubscription()->Content, kProfile);
}

TEST_F(AccountTest, RefreshFollowsTheAccessAndTheUserInformationHeader) {
  SignIn();
  const int64_t first_fetch = app()->State().Subscription->FetchedAt;
  clock.Advance(10s);
  // Exhausted accounts may still refresh; the header's figures are taken.
  SetAccount([](fakepanel::Account& a) {
    // Together 100 GiB, exactly the account's allowance, so using all of it already counts as
    // exhausted.
    a.upload = 60LL << 30;
    a.download = 40LL << 30;
  });
  panel->WithState([](fakepanel::State& s) {
    s.profile_userinfo = "upload=1; download=2; total=107374182400; expire=0";
  });
  ASSERT_TRUE(app()->RefreshSubscription(*Ctx()));
  State s = app()->State();
  // The header says 1 byte while the account says 60 GiB, so the header has won.
  EXPECT_EQ(s.Subscription->UploadBytes, 1);
  EXPECT_EQ(s.Subscription->FetchedAt, first_fetch + 10);

  // Without the header only the fetch time moves.
  panel->WithState([](fakepanel::State& s) { s.profile_userinfo.clear(); });
  clock.Advance(10s);
  ASSERT_TRUE(app()->RefreshSubscription(*Ctx()));
  s = app()->State();
  // The header is gone, and the figure is the account's own again.
  EXPECT_EQ(s.Subscription->UploadBytes, 60LL << 30);
  EXPECT_EQ(s.Access, Access::Exhausted);
  EXPECT_EQ(s.Subscription->FetchedAt, first_fetch + 20);

  // One second in the past is enough. The refused refresh also updates the access shown to the
  // user.
  SetAccount([&](fakepanel::Account& a) { a.expired_at = NowUnix() - 1; });
  auto r = app()->RefreshSubscription(*Ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "套餐已过期，续费后再刷新");
  EXPECT_EQ(app()->State().Access, Access::Expired);
}

TEST_F(AccountTest, UpdateFromThePanelIsAnnouncedWhenTheDistributedOneIsNotNewer) {
  // The distributed entry carries the version that is running now, with the force flag and a note
  // set.
  resolver->result.Endpoints.Update = endpoint::UpdateInfo{std::string(buildinfo::Version), 0,
                                                           "https://dl.invalid/same", true, "同版本"};
  panel->WithState([](fakepanel::State& s) {
    s.version = {{"windows_version", "99.0.0"}, {"windows_download_url", "https://dl.invalid/new"}};
  });
  SignIn();
  ASSERT_TRUE(Eventually([&] { return app()->State().UpdateAvailable != nullptr; }));
  auto u = app()->State().UpdateAvailable;
  EXPECT_EQ(u->Version, "99.0.0");
  EXPECT_EQ(u->URL, "https://dl.invalid/new");
  // No force flag and no note: nothing of the distributed entry is mixed into the panel's
  // announcement.
  EXPECT_FALSE(u->Force);
  EXPECT_EQ(u->Note, "");
}

// --- Access ------------------------------------------------------------------

TEST_F(AccountTest, ExpiryWhileIdleTurnsAccessWithinAMinuteAndPromptsOnce) {
  SetAccount([&](fakepanel::Account& a) { a.expired_at = NowUnix() + 30; });
  SignIn();
  State before = app()->State();
  ASSERT_EQ(before.Access, Access::None);
  // The baseline for the check at the end that the expiry was noticed without asking the panel.
  const size_t requests = panel->Requests().size();
  const base::TimePoint start = clock.Now();
  // The condition moves the clock one second per poll; without that, time would stand still and
  // the expiry would never come.
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(1s);
    return app()->State().Access == Access::Expired;
  }));
  // 30 s until the expiry, at most one minute until the next tick, and 2 s of slack for the
  // polling.
  EXPECT_LE(clock.Now() - start, 30s + 60s + 2s);
  // Two more minutes would show a prompt that repeats on each tick.
  AdvanceBy(120s, 5s);
  State after = app()->State();
  EXPECT_EQ(after.Access, Access::Expired);
  EXPECT_EQ(after.AccessPrompt, before.AccessPrompt + 1);
  // Noticed locally: no further panel requests than the update check's.
  EXPECT_LE(panel->Requests().size(), requests + 1);
}

TEST_F(AccountTest, ConnectAfterRenewalElsewhereAsksThePanelAndProceeds) {
  SetAccount([&](fakepanel::Account& a) { a.expired_at = NowUnix() - 10; });
  SignIn();
  ASSERT_EQ(app()->State().Access, Access::Expired);
  auto denied = Connect();
  ASSERT_FALSE(denied);
  EXPECT_TRUE(base::Is(denied.error(), ErrAccountUnavailable()));
  EXPECT_EQ(core->starts, 0);

  // The renewal is made on the panel alone, so App still holds the expired state when Connect is
  // called.
  SetAccount([&](fakepanel::Account& a) { a.expired_at = NowUnix() + 86400; });
  store->ClearSubscription();  // renewed after the profile was refused
  // To succeed, Connect has to fetch the account again and then the profile, because the cache was
  // cleared.
  ASSERT_TRUE(Connect());
  EXPECT_EQ(app()->State().Access, Access::None);
  EXPECT_TRUE(store->LoadSubscription());
  app()->Disconnect();
}

// While connected the panel is asked for fresh figures about every ten
// minutes, on a minute tick; while idle never.
TEST_F(AccountTest, ConnectedSessionsRefreshFromThePanelEveryTenMinutes) {
  SignIn();
  std::mutex mu;
  std::vector<base::TimePoint> refreshes;
  // Records the manual time of each account request. The panel calls this from its own threads,
  // hence the mutex.
  panel->OnAnswered([&](const httpserver::Request& req, const httpserver::Response&) {
    std::lock_guard l(mu);
    if (req.path == "/api/v1/user/info") refreshes.push_back(clock.Now());
  });
  // Longer than the ten-minute interval, so an idle session that did refresh would be caught.
  AdvanceBy(700s, 10s);
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(refreshes.empty());
  }
  ASSERT_TRUE(Connect());
  const base::TimePoint connected = clock.Now();
  AdvanceBy(1000s, 10s);
  // The hook captures locals of this test, so it is removed before they go out of scope.
  panel->OnAnswered(nullptr);
  app()->Disconnect();
  std::lock_guard l(mu);
  // The idle time already exceeds the interval, so the first refresh comes with the first minute
  // tick. The second follows 600 to 670 s later, and a third could not come before 1200 s, beyond
  // the 1000 s observed.
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_LE(refreshes[0] - connected, 70s);
  EXPECT_GE(refreshes[1] - refreshes[0], 600s);
  EXPECT_LE(refreshes[1] - refreshes[0], 670s);
}

// --- Shop and orders ---------------------------------------------------------

TEST_F(AccountTest, ShopShowsTheCurrentPlanFirstEvenWhenNoLongerSold) {
  panel->WithState([](fakepanel::State& s) {
    s.plans.push_back(fakepanel::MakePlan(7, "旧版", {{"month_price", 999}, {"reset_price", 100}}));
    // Hidden and not for sale, so the plan can appear in the shop only because the account holds
    // it.
    s.plans.back()["show"] = 0;  // not listed any more
    s.plans.back()["sell"] = 0;
  });
  SetAccount([](fakepanel::Account& a) { a.plan_id = 7; });
  SignIn();
  auto shop = app()->LoadShop(*Ctx());
  ASSERT_TRUE(shop) << shop.error().text();
  ASSERT_EQ(shop->Plans.size(), 3u);
  const PlanView& current = shop->Plans[0];
  EXPECT_EQ(current.ID, 7);
  EXPECT_TRUE(current.Current);
  EXPECT_TRUE(current.Buyable);
  ASSERT_EQ(current.Prices.size(), 2u);
  EXPECT_EQ(current.Prices[1].Cycle, "reset_price");
  EXPECT_EQ(current.Prices[1].Label, "流量重置包");
  // The panel sends this text wrapped in HTML tags; the view holds plain text.
  EXPECT_EQ(shop->Plans[1].Description, "适合日常使用");
  // A reset pack is only offered for the plan the user has.
  const PlanView& other = shop->Plans[2];
  EXPECT_EQ(other.ID, 2);
  EXPECT_FALSE(other.Current);
  // The panel also has a reset price for plan 2, and it is dropped because the account is on plan
  // 7.
  ASSERT_EQ(other.Prices.size(), 1u);
  EXPECT_EQ(other.Prices[0].Cycle, "month_price");
  ASSERT_EQ(shop->Methods.size(), 1u);
  EXPECT_EQ(shop->Methods[0].Name, "支付宝");

  // An expired current plan cannot buy a reset pack.
  SetAccount([&](fakepanel::Account& a) { a.expired_at = NowUnix() - 1; });
  // The refresh is expected to fail; it is called so that App learns of the expiry before the shop
  // is loaded again.
  ASSERT_FALSE(app()->RefreshSubscription(*Ctx()));
  shop = app()->LoadShop(*Ctx());
  ASSERT_TRUE(shop);
  EXPECT_EQ(shop->Plans[0].Prices.size(), 1u);
}

TEST_F(AccountTest, PurchaseRefusalsComeBeforeAnyOrder) {
  SignIn();
  struct Case {
    std::string cycle;
    int64_t method;
    std::string want;
  };
  // One unknown payment cycle and one missing payment method, each with the rest of the input
  // valid.
  const Case cases[] = {
      {"weekly_price", 1, "app: 不支持的付款周期: weekly_price"},
      {"month_price", 0, "app: 请选择支付方式"},
  };
  for (const auto& c : cases) {
    auto r = app()->Purchase(*Ctx(), 1, c.cycle, c.method);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_TRUE(panel->RequestsTo("user/order/save").empty());

  ASSERT_TRUE(app()->LoadShop(*Ctx()));
  auto first = app()->Purchase(*Ctx(), 1, "month_price", 1);
  ASSERT_TRUE(first) << first.error().text();
  // Another plan makes no difference: one unpaid order blocks any further purchase, and the panel
  // still sees a single save request.
  auto second = app()->Purchase(*Ctx(), 2, "month_price", 1);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrPendingOrder()));
  EXPECT_EQ(second.error().text(), "app: 有一笔待支付的订单，请先完成支付或取消它");
  EXPECT_EQ(panel->RequestsTo("user/order/save").size(), 1u);
}

// An order the panel still holds open (made elsewhere) is adopted instead.
TEST_F(AccountTest, PurchaseAdoptsAnOpenOrderThePanelHolds) {
  SignIn();
  // Placed straight into the panel's data, so App has no record of it until the purchase is
  // refused.
  panel->WithState([&](fakepanel::State& s) {
    s.orders.push_back({{"trade_no", "T-OPEN"}, {"plan_id", 1}, {"period", "year_price"},
                        {"status", 0}, {"total_amount", 15000}, {"created_at", 1},
                        {"plan", {{"id", 1}, {"name", "标准版"}}}, {"owner", me.email}});
  });
  auto r = app()->Purchase(*Ctx(), 1, "month_price", 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrPendingOrder()));
  auto pending = app()->State().PendingOrder;
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->TradeNo, "T-OPEN");
  // The adopted order is the yearly one for 15000, not the monthly one just asked for.
  EXPECT_EQ(pending->CycleLabel, "年付");
  EXPECT_EQ(pending->PriceCents, 15000);
}

TEST_F(AccountTest, PaidOrderCompletesAndRefreshesAtItsTimes) {
  struct Case {
    const char* what;
    int status;           // what the payment page sets
    bool plan_arrives;    // the account holds the plan after payment
    std::vector<int> at;  // seconds after the payment was seen
    const char* message;
  };
  const Case cases[] = {
      {"activating, plan not yet active", 1, false, {0, 5, 20, 65},
       "支付成功，套餐正在开通，稍后自动生效"},
      {"completed, plan active", 3, true, {0}, "支付成功，套餐已生效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (app_) {
      app_->Close();
      app_.reset();
    }
    SetAccount([](fakepanel::Account& a) { a.plan_id = nullptr; });
    store->ClearCredentials();
    panel->WithState([](fakepanel::State& s) { s.orders = json::array(); });
    SignIn();
    ASSERT_EQ(app()->State().Access, Access::NoPlan);
    ASSERT_TRUE(app()->LoadShop(*Ctx()));
    auto bought = app()->Purchase(*Ctx(), 1, "month_price", 1);
    ASSERT_TRUE(bought) << bought.error().text();
    EXPECT_FALSE(bought->Paid);
    EXPECT_EQ(bought->PayURL, "https://pay.example.invalid/pay?trade_no=" + bought->TradeNo);

    std::mutex mu;
    std::vector<base::TimePoint> checks, refreshes;
    panel->OnAnswered([&](const httpserver::Request& req, const httpserver::Response&) {
      std::lock_guard l(mu);
      if (req.path == "/api/v1/user/order/check") checks.push_back(clock.Now());
      if (req.path == "/api/v1/user/info") refreshes.push_back(clock.Now());
    });
    auto refreshed = [&] {
      std::lock_guard l(mu);
      return refreshes.size();
    };
    // Three unpaid checks first. The clock moves only while the watch sleeps
    // between two checks, never while one is on its way: a clock stepped on
    // its own could pass seconds between a check and its answer, and then
    // between the check that sees the payment and the refresh it starts.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(Eventually([&] { return watched.Pending(4s) > 0; })) << i;
      clock.Advance(4s);
    }
    panel->MarkPaid(bought->TradeNo, c.status);
    if (!c.plan_arrives) SetAccount([](fakepanel::Account& a) { a.plan_id = nullptr; });
    const int64_t seq = app()->State().PurchaseSeq;
    // Time moves only while App sleeps (between two order checks, then in
    // each pause between two refreshes), never while a request is on its
    // way, so each refresh comes at its own second however slow the run.
    ASSERT_TRUE(Eventually([&] {
      if (watched.Pending(4s) > 0) clock.Advance(4s);
      return refreshed() > 0;
    }));
    for (size_t i = 1; i < c.at.size(); ++i) {
      const base::Duration pause = std::chrono::seconds(c.at[i] - c.at[i - 1]);
      ASSERT_TRUE(Eventually([&] { return watched.Pending(pause) > 0; })) << i;
      clock.Advance(pause);
      ASSERT_TRUE(Eventually([&] { return refreshed() > i; })) << i;
    }
    // The refreshes that follow the purchase are over: nothing more comes.
    ASSERT_TRUE(Eventually([&] { return app()->State().PurchaseSeq == seq + 1; }));
    if (c.plan_arrives) {
      ASSERT_TRUE(Eventually([&] { return store->LoadSubscription().has_value(); }));
    }
    AdvanceBy(60s);
    panel->OnAnswered(nullptr);

    State s = app()->State();
    EXPECT_EQ(s.PendingOrder, nullptr);
    EXPECT_EQ(s.PurchaseSeq, seq + 1);
    EXPECT_EQ(s.PurchaseMessage, c.message);
    store::PendingOrder stored;
    EXPECT_FALSE(store->readJSON(store::kPendingOrderFile, stored));
    std::lock_guard l(mu);
    ASSERT_FALSE(checks.empty());
    const base::TimePoint seen = checks.back();
    ASSERT_EQ(refreshes.size(), c.at.size());
    for (size_t i = 0; i < c.at.size(); ++i) {
      auto offset = std::chrono::duration_cast<std::chrono::seconds>(refreshes[i] - seen).count();
      EXPECT_EQ(offset, c.at[i]) << i;
    }
    if (c.plan_arrives) {
      EXPECT_EQ(s.Access, Access::None);
      EXPECT_TRUE(store->LoadSubscription());
    }
  }
}

TEST_F(AccountTest, WatchGivesUpAfterFifteenMinutesKeepingTheOrder) {
  SignIn();
  ASSERT_TRUE(app()->LoadShop(*Ctx()));
  auto bought = app()->Purchase(*Ctx(), 1, "month_price", 1);
  ASSERT_TRUE(bought);
  // Sixteen minutes, one more than the watch lasts. Fifteen minutes at one check every 4 s makes
  // 225 checks, inside the range allowed below.
  AdvanceBy(960s, 4s);
  const size_t checks = panel->RequestsTo("user/order/check").size();
  EXPECT_GE(checks, 200u);
  EXPECT_LE(checks, 230u);
  AdvanceBy(60s, 4s);
  // An unchanged count after another minute shows that the watch has ended and is not merely slow.
  EXPECT_EQ(panel->RequestsTo("user/order/check").size(), checks);
  auto pending = app()->State().PendingOrder;
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->TradeNo, bought->TradeNo);
  store::PendingOrder stored;
  // The order also remains on disk with its cycle and payment method.
  ASSERT_TRUE(store->readJSON(store::kPendingOrderFile, stored));
  EXPECT_EQ(stored.TradeNo, bought->TradeNo);
  EXPECT_EQ(stored.Cycle, "month_price");
  EXPECT_EQ(stored.MethodID, 1);

  // A later check starts a new watch that sees the payment.
  panel->MarkPaid(bought->TradeNo);
  app()->CheckOrder(*Ctx());
  EXPECT_EQ(app()->State().PendingOrder, nullptr);
}

TEST_F(AccountTest, CancellingFollowsWhatThePanelSays) {
  SignIn();
  ASSERT_TRUE(app()->LoadShop(*Ctx()));
  auto bought = app()->Purchase(*Ctx(), 1, "month_price", 1);
  ASSERT_TRUE(bought);
  // The payment happens behind App's back, so the order still looks cancellable locally when the
  // request is made.
  panel->MarkPaid(bought->TradeNo);
  const int64_t seq = app()->State().PurchaseSeq;
  auto r = app()->CancelOrder(*Ctx(), bought->TradeNo);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrOrderPaid()));
  EXPECT_EQ(r.error().text(), "app: 这笔订单已经支付，无需取消");
  EXPECT_EQ(app()->State().PendingOrder, nullptr);
  // The failed cancel is treated as a completed purchase, and the sequence number rises by one.
  EXPECT_EQ(app()->State().PurchaseSeq, seq + 1);

  // Already cancelled on the panel: succeeds and forgets the order.
  auto next = app()->Purchase(*Ctx(), 1, "month_price", 1);
  ASSERT_TRUE(next) << next.error().text();
  panel->WithState([&](fakepanel::State& s) {
    for (auto& o : s.orders) {
      // Status 2 marks the order as cancelled on the panel.
      if (o["trade_no"] == next->TradeNo) o["status"] = 2;
    }
  });
  ASSERT_TRUE(app()->CancelOrder(*Ctx(), next->TradeNo));
  EXPECT_EQ(app()->State().PendingOrder, nullptr);
}

TEST_F(AccountTest, GiftCardsChangeTheBalanceAndThePlan) {
  panel->WithState([](fakepanel::State& s) {
    s.gift_cards["TOPUP"] = {.message = "已充值 ¥50", .add_balance_cents = 5000};
    s.gift_cards["PLAN"] = {.message = "已开通标准版", .plan_id = 1};
    s.gift_cards["USED"] = {.can_redeem = false, .reason = "兑换码已被使用"};
    s.gift_cards["BLANK"] = {.can_redeem = false, .reason = "  "};
  });
  SetAccount([](fakepanel::Account& a) { a.plan_id = nullptr; });
  SignIn();
  ASSERT_EQ(app()->State().Access, Access::NoPlan);

  // The surrounding blanks must be removed, as the panel knows the code without them.
  auto topup = app()->RedeemGiftCard(*Ctx(), "  TOPUP ");
  ASSERT_TRUE(topup) << topup.error().text();
  EXPECT_EQ(*topup, "已充值 ¥50");
  EXPECT_EQ(app()->State().Account->BalanceCents, 5000);

  // With the cache empty, the check below can pass only if redeeming the card fetched the profile.
  store->ClearSubscription();
  ASSERT_TRUE(app()->RedeemGiftCard(*Ctx(), "PLAN"));
  EXPECT_EQ(app()->State().Access, Access::None);
  EXPECT_TRUE(app()->State().Account->HasPlan);
  EXPECT_TRUE(store->LoadSubscription());  // the profile came with the plan

  struct Case {
    const char* code;
    const char* want;
  };
  // An empty code is refused locally. A reason made of blanks alone would leave the user with no
  // text, so a general message replaces it.
  const Case refusals[] = {
      {"   ", "app: 请输入兑换码"},
      {"USED", "兑换码已被使用"},
      {"BLANK", "这个兑换码不可用，请检查是否输错或已经用过"},
  };
  // Drops the requests made by the two successful redemptions, so the counts below cover the
  // refusals alone.
  panel->ClearRequests();
  for (const auto& c : refusals) {
    auto r = app()->RedeemGiftCard(*Ctx(), c.code);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // Two checks for three codes: the blank one never reached the panel, and no refused code got as
  // far as redeeming.
  EXPECT_EQ(panel->RequestsTo("user/gift-card/check").size(), 2u);
  EXPECT_TRUE(panel->RequestsTo("user/gift-card/redeem").empty());
}

// --- Bad input ---------------------------------------------------------------

TEST_F(AccountTest, OddPanelAnswersNeverCrashOrHang) {
  SignIn();
  // 10,000 orders: the list shows the first 20.
  panel->WithState([&](fakepanel::State& s) {
    for (int i = 0; i < 10000; ++i) {
      // The status cycles through 0 to 3, so the first order has status 0 and is shown as waiting
      // for payment.
      s.orders.push_back({{"trade_no", fmt::format("T{:05d}", i)}, {"period", "month_price"},
                          {"status", i % 4}, {"total_amount", 1500}, {"created_at", i},
                          {"plan", nullptr}, {"owner", me.email}});
    }
  });
  auto orders = app()->Orders(*Ctx());
  ASSERT_TRUE(orders) << orders.error().text();
  ASSERT_EQ(orders->size(), 20u);
  EXPECT_EQ((*orders)[0].TradeNo, "T00000");
  EXPECT_TRUE((*orders)[0].Pending);
  EXPECT_EQ((*orders)[0].Status, "待支付");
  EXPECT_EQ((*orders)[0].CycleLabel, "月付");

  // A description of deeply nested markup.
  std::string deep;
  // 40,000 elements are opened and never closed, which would exhaust the stack of a recursive tag
  // remover.
  for (int i = 0; i < 20000; ++i) deep += "<div><span>";
  deep += "深";
  panel->WithState([&](fakepanel::State& s) { s.plans[0]["content"] = deep; });
  auto shop = app()->LoadShop(*Ctx());
  ASSERT_TRUE(shop);
  // Index 1 is the panel's first plan, because the account's current plan 2 is moved to the front.
  EXPECT_EQ(shop->Plans[1].Description, "深");

  struct Case {
    const char* what;
    const char* path;
    httpserver::Response resp;
  };
  const Case cases[] = {
      {"HTML page for the plans", "user/plan/fetch",
       httpserver::Response::Text(200, "<html><body>维护中</body></html>", "text/html")},
      {"null where the plan list belongs", "user/plan/fetch", FakePanel::Envelope(200, nullptr)},
      {"HTML page for the orders", "user/order/fetch",
       httpserver::Response::Text(502, "<html>Bad Gateway</html>", "text/html")},
      {"huge body for the orders", "user/order/fetch",
       httpserver::Response::Text(200, std::string(9u << 20, 'x'))},
  };
  for (const auto& c : cases) {
    panel->Respond("GET", c.path, c.resp);
    auto s = app()->LoadShop(*Ctx());
    auto o = app()->Orders(*Ctx());
    // Each case breaks one endpoint, while both calls are made; at least one of them has to report
    // an error with a readable text.
    EXPECT_TRUE(!s || !o) << c.what;
    if (!s) {
      EXPECT_FALSE(s.error().text().empty()) << c.what;
    }
    if (!o) {
      EXPECT_FALSE(o.error().text().empty()) << c.what;
    }
    panel->ClearCanned();
  }
  // Numbers as strings and nulls in the account: read leniently.
  panel->Respond("GET", "user/info",
                 FakePanel::Envelope(200, {{"email", me.email}, {"balance", "2500"},
                                           {"banned", "0"}, {"plan_id", nullptr},
                                           {"expired_at", nullptr}, {"transfer_enable", "0"}}));
  (void)app()->RecheckAccess(*Ctx());
  // The result of the recheck is ignored on purpose: what counts is that the session stays ready
  // and still has an account.
  State s = app()->State();
  EXPECT_EQ(s.Phase, Phase::Ready);
  ASSERT_NE(s.Account, nullptr);
}

// Secrets never reach the log or the state the page receives.
TEST_F(AccountTest, NoSecretInTheLogOrTheStateFromSignInToPurchase) {
  // Capturing starts before signing in, so the log lines of the login are covered as well.
  logging::CaptureForTest cap;
  std::vector<std::string> states;
  std::mutex mu;
  auto unsub = app()->Subscribe([&](State s) {
    std::lock_guard l(mu);
    // Every state is stored as JSON, the form in which a leaked secret would show up as plain
    // text.
    states.push_back(ToJSON(s));
  });
  SignIn();
  ASSERT_TRUE(app()->LoadShop(*Ctx()));
  auto bought = app()->Purchase(*Ctx(), 1, "month_price", 1);
  ASSERT_TRUE(bought);
  panel->MarkPaid(bought->TradeNo);
  app()->CheckOrder(*Ctx());
  AdvanceBy(10s);
  app()->Close();
  unsub();
  // The scheme word is cut off so that the token is found even where it is logged without it.
  const std::string auth_secret = me.auth_data.substr(std::string("Bearer ").size());
  // An empty log would make the search below pass without proving anything.
  ASSERT_FALSE(cap.Lines().empty());
  for (const std::string& secret : {me.password, auth_secret, me.token}) {
    EXPECT_FALSE(cap.Contains(secret)) << secret;
    std::lock_guard l(mu);
    for (const auto& json : states) EXPECT_EQ(json.find(secret), std::string::npos) << secret;
  }
}

// --- Sessions end with sign-out ----------------------------------------------

using velquora::testing::Gate;

// A profile download and an order still on their way when the user signs
// out are answered afterwards: neither the old profile nor the old order
// comes back, and the next account starts from nothing of the first.
TEST_F(AccountTest, AnswersOfASignedOutAccountNeverReachTheNextOne) {
  SignIn();
  ASSERT_TRUE(app()->LoadShop(*Ctx()));
  Gate profile, order;
  panel->Handle("GET", "client/subscribe", [&](const httpserver::Request&) {
    profile.Pass();
    return httpserver::Response::Text(200, kProfile);
  });
  panel->Handle("POST", "user/order/save", [&](const httpserver::Request&) {
    order.Pass();
    return FakePanel::Envelope(200, "2026OLDACCOUNT");
  });
  auto refresh = std::async(std::launch::async, [&] { return app()->RefreshSubscription(*Ctx()); });
  auto buy = std::async(std::launch::async, [&] { return app()->Purchase(*Ctx(), 1, "month_price", 1); });
  ASSERT_TRUE(Eventually([&] { return profile.entered() == 1 && order.entered() == 1; }));

  app()->Logout();
  profile.Open();
  order.Open();
  EXPECT_FALSE(refresh.get());
  EXPECT_FALSE(buy.get());
  EXPECT_FALSE(store->LoadSubscription());
  store::PendingOrder stored;
  EXPECT_FALSE(store->readJSON(store::kPendingOrderFile, stored));
  State s = app()->State();
  EXPECT_EQ(s.Phase, Phase::NeedLogin);
  EXPECT_EQ(s.PendingOrder, nullptr);
  EXPECT_EQ(s.Subscription, nullptr);

  // The next account's own download fails: it has no profile to fall back
  // on, certainly not the first account's.
  panel->ClearCanned();
  auto other = panel->AddAccount({.email = "other@example.com", .password = "other-password",
                                  .plan_id = 1, .transfer_enable = 10LL << 30});
  panel->Respond("GET", "client/subscribe", FakePanel::Failure(500, "服务器内部错误"));
  ASSERT_TRUE(app()->Login(*Ctx(), other.email, other.password));
  ASSERT_TRUE(Eventually([&] { return app()->State().Phase != Phase::Starting; }));
  EXPECT_EQ(app()->State().Phase, Phase::Fatal);
  EXPECT_FALSE(store->LoadSubscription());
  EXPECT_EQ(app()->State().PendingOrder, nullptr);
}

// A session load still running at sign-out publishes nothing afterwards (it
// used to end in "fatal" over the sign-in screen).
TEST_F(AccountTest, SessionLoadEndedBySignOutPublishesNothing) {
  StartApp();
  Gate profile;
  panel->Handle("GET", "client/subscribe", [&](const httpserver::Request&) {
    profile.Pass();
    return httpserver::Response::Text(200, kProfile);
  });
  store->ClearSubscription();
  std::mutex mu;
  bool signing_out = false;
  std::vector<State> after;
  auto unsub = app()->Subscribe([&](State s) {
    std::lock_guard l(mu);
    if (signing_out) after.push_back(std::move(s));
  });
  ASSERT_TRUE(app()->Login(*Ctx(), me.email, me.password));
  ASSERT_TRUE(Eventually([&] { return profile.entered() == 1; }));
  {
    std::lock_guard l(mu);
    signing_out = true;
  }
  app()->Logout();
  profile.Open();
  app()->Close();
  unsub();
  std::lock_guard l(mu);
  ASSERT_FALSE(after.empty());
  bool signed_out = false;
  for (const State& st : after) {
    EXPECT_TRUE(st.Phase == Phase::Starting || st.Phase == Phase::NeedLogin) << Text(st.Phase);
    if (st.Phase == Phase::NeedLogin) signed_out = true;
    if (signed_out) {
      EXPECT_EQ(st.Phase, Phase::NeedLogin);
      EXPECT_EQ(st.Progress, "");
      EXPECT_EQ(st.Error, "");
    }
  }
  EXPECT_EQ(after.back().Phase, Phase::NeedLogin);
  EXPECT_FALSE(store->LoadCredentials());
}

// Sign-out and sign-in in quick turns while the account answers are slow:
// what the page shows at the end is the last account's, never an earlier
// one's.
TEST_F(AccountTest, InterleavedSignOutAndSignInShowOnlyTheLastAccount) {
  StartApp();
  auto other = panel->AddAccount({.email = "other@example.com", .password = "other-password",
                                  .transfer_enable = 10LL << 30});
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(app()->Login(*Ctx(), me.email, me.password));
    // Sign out while the first account's load is somewhere on its way.
    app()->Logout();
    ASSERT_TRUE(app()->Login(*Ctx(), other.email, other.password));
    ASSERT_TRUE(Eventually([&] { return app()->State().Phase == Phase::Ready; }))
        << app()->State().Error;
    State s = app()->State();
    ASSERT_NE(s.Account, nullptr);
    EXPECT_EQ(s.Account->Email, other.email);
    ASSERT_NE(s.Subscription, nullptr);
    EXPECT_EQ(s.Subscription->TotalBytes, 10LL << 30);
    EXPECT_EQ(store->LoadCredentials()->Email, other.email);
    app()->Logout();
  }
}

// Each checkout is watched for its own 900 s: an order bought right after
// an older watch's 880th second is still seen paid at its 100th.
TEST_F(AccountTest, EachCheckoutGetsTheWholeWatch) {
  SignIn();
  ASSERT_TRUE(app()->LoadShop(*Ctx()));
  auto first = app()->Purchase(*Ctx(), 1, "month_price", 1);
  ASSERT_TRUE(first);
  AdvanceBy(880s, 4s);
  ASSERT_TRUE(app()->CancelOrder(*Ctx(), first->TradeNo));
  auto second = app()->Purchase(*Ctx(), 1, "month_price", 1);
  ASSERT_TRUE(second) << second.error().text();
  AdvanceBy(100s, 4s);
  panel->MarkPaid(second->TradeNo);
  ASSERT_TRUE(Eventually([&] {
    if (watched.Pending(4s) > 0) clock.Advance(4s);
    return app()->State().PendingOrder == nullptr;
  }));
  EXPECT_EQ(app()->State().PurchaseMessage, "支付成功，套餐已生效");
}

}  // namespace
}  // namespace velquora::app
