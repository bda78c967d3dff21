/*
 * Drives App::Connect and App::Disconnect against fakes for the core, its control interface, the
 * system proxy and the exit-address prober, and checks what the user reads, what the caller gets
 * back and what is left behind. A test scripts a fake by replacing one of its function members,
 * connects, then reads the published state, the saved settings and the fakes' own records. Time
 * limits and waits are measured on a clock the tests move themselves. Tests that have to act in
 * the middle of a connect run it on a second thread and hold it inside a fake until the moment is
 * right.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/fakes_test.h"
#include "app/internal.h"
#include "base/notification.h"
#include "core/errors.h"

namespace velquora::app {
namespace {

using ConnectTest = AppFixture;

TEST_F(ConnectTest, ConnectsVerifiesAndDisconnects) {
  // Records the address seen without a core. The check after the connect compares the node's
  // address with it, so this has to come before Connect.
  app()->RefreshExitIP(*Ctx());
  ASSERT_TRUE(Connect());
  State s = app()->State();
  EXPECT_EQ(s.Conn, ConnState::Connected);
  EXPECT_EQ(s.ExitIP, std::string(kNodeIP) + " · 日本");
  EXPECT_NE(s.Session, nullptr);
  EXPECT_EQ(proxy->enabled_port, 7890);
  EXPECT_EQ(control->endpoint_port, 9090);
  EXPECT_FALSE(core->last_opts->TUN.has_value());

  // Connect while connected changes nothing.
  int starts = core->starts;
  // connectLocked returns Ok as soon as it sees the state Connected, before it reads the profile
  // or touches the core, hence the unchanged start count.
  ASSERT_TRUE(Connect());
  EXPECT_EQ(core->starts, starts);

  app()->Disconnect();
  ExpectRolledBack();
  s = app()->State();
  EXPECT_EQ(s.ExitIP, "");
  EXPECT_EQ(s.ConnError, "");
}

// disconnectLocked returns early when the state is Disconnected, the core is not running and the
// proxy is not active. Without that, subscribers would see a needless Disconnecting followed by
// Disconnected.
TEST_F(ConnectTest, DisconnectWithNothingToUndoPublishesNothing) {
  int calls = 0;
  auto unsub = app()->Subscribe([&](State) { calls++; });
  app()->Disconnect();
  EXPECT_EQ(calls, 1);  // only the call made by Subscribe
  unsub();
}

// Each way a connect can fail, with what the user reads and the error the
// caller gets. After each the computer is as it was.
TEST_F(ConnectTest, FailureTable) {
  struct Case {
    const char* name;
    std::function<void(AppRig&)> setup;
    // How long the caller's context lasts. It competes with the connect's own limits, and
    // whichever ends first decides the message.
    base::Duration limit;
    // Compared for equality with the text shown to the user, while error_has need only occur
    // somewhere in the returned error.
    std::string conn_error;
    std::string error_has;
  };
  auto fail_with = [](base::Error e) {
    return [e](const base::Context&) -> base::Status { return base::Fail(e); };
  };
  const Case cases[] = {
      {"profile refused",
       [&](AppRig& f) {
         // The message starts with the prefix that connectErrorMessage cuts off, so the user reads
         // only the reason after it, here "proxies 为空", inside the friendlier sentence.
         f.core->start = fail_with(base::MarkedErrorf(core::ErrConfigRejected(),
                                                      "core: 内核拒绝了这份配置: {}", "proxies 为空"));
       },
       50s, "节点配置无法加载：proxies 为空。请刷新订阅后重试", "proxies 为空"},
      {"elevation refused",
       [&](AppRig& f) {
         f.peer().Mutate([](State& s) { s.Mode = Mode::TUN; });
         f.core->start = fail_with(core::ErrElevationCanceled());
       },
       50s, "已取消管理员授权，虚拟网卡模式需要它才能工作", "用户取消了管理员授权"},
      {"no way to ask for elevation",
       [&](AppRig& f) {
         f.peer().Mutate([](State& s) { s.Mode = Mode::TUN; });
         f.core->start = fail_with(core::ErrElevationUnavailable());
       },
       50s, std::string(ElevationUnavailableText()), "无法弹出管理员授权窗口"},
      {"core never ready",
       [](AppRig& f) {
         // Holds the start until its context ends. In proxy mode the bring-up limit of 25 s ends
         // it, well inside the caller's 50 s.
         f.core->start = [](const base::Context& ctx) -> base::Status {
           ctx.Wait();
           return base::Fail(*ctx.Err());
         };
       },
       50s, "连接超时，请重试", "deadline"},
      {"controller down",
       [](AppRig& f) {
         f.control->configs = [](const base::Context&) -> base::Result<core::Configs> {
           return base::Fail(base::Error("core-api: HTTP 500"));
         };
       },
       50s, "连接失败：内核已启动但控制接口不可用: core-api: HTTP 500", "HTTP 500"},
      {"system proxy refused",
       [](AppRig& f) { f.proxy->enable_error = base::Error("sysproxy: 写入设置失败"); },
       50s, "连接失败：sysproxy: 写入设置失败", "写入设置失败"},
      {"adapter leftover",
       [](AppRig& f) {
         f.peer().Mutate([](State& s) { s.Mode = Mode::TUN; });
         // A text both platforms' adapters give; each platform's own
         // texts are in tun_texts_*_test.cpp.
         f.core->log = {"level=error msg=\"Start TUN listening error: configure tun interface: "
                        "Cannot create a file when that file already exists.\""};
       },
       200s, "连接失败：检测到上次残留的虚拟网卡尚未释放。请等待十几秒后重试；若反复出现，重启电脑可清除",
       "残留"},
      {"adapter outlives the caller's 50 s",
       [](AppRig& f) { f.peer().Mutate([](State& s) { s.Mode = Mode::TUN; }); }, 50s,
       "连接超时，请重试", "deadline"},
      {"routing and rule both refused",
       [](AppRig& f) {
         f.peer().Mutate([](State& s) { s.Routing = Routing::Global; });
         f.control->group.reset();
         // Global fails for want of a main group, and this makes the fallback to rule fail too.
         // With no routing confirmed, connectLocked rolls back instead of staying connected.
         f.control->set_mode = [](std::string_view) {
           return base::Status(base::Fail(base::Error("core-api: 超时")));
         };
       },
       50s, "无法设置分流方式，已断开以免流量意外直连", "app: 设置分流方式失败: core-api: 超时"},
      {"node forwards nothing",
       [](AppRig& f) {
         f.prober->probe = [](const base::Context&, int port) -> base::Result<netcheck::IPInfo> {
           // Port 0 is the direct lookup made before the connect. It has to succeed, so that the
           // lookup through the core is the one that fails.
           if (port == 0) return netcheck::IPInfo{kDirectIP, ""};
           return base::Fail(base::Error("netcheck: 所有出口 IP 服务都失败了"));
         };
       },
       50s, "已连上节点但网络不通（出口 IP 检测未通过），已自动断开。可换个节点再试",
       "app: 连接后 IP 检测未通过: netcheck: 所有出口 IP 服务都失败了"},
      {"traffic bypasses the core",
       [](AppRig& f) {
         f.prober->probe = [](const base::Context&, int) -> base::Result<netcheck::IPInfo> {
           return netcheck::IPInfo{kDirectIP, "中国"};
         };
       },
       50s, "已连上节点但网络不通（出口 IP 检测未通过），已自动断开。可换个节点再试",
       "出口 IP 和未连接时一样，流量没有走节点"},
      {"no address",
       [](AppRig& f) {
         // An address of blanks only counts as no address at all, so the check fails although the
         // probe itself reported success.
         f.prober->probe = [](const base::Context&, int port) -> base::Result<netcheck::IPInfo> {
           return netcheck::IPInfo{port == 0 ? kDirectIP : "  ", ""};
         };
       },
       50s, "已连上节点但网络不通（出口 IP 检测未通过），已自动断开。可换个节点再试",
       "没有拿到出口 IP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = std::make_unique<AppRig>();  // fresh fakes and store per case
    c.setup(*f);
    // Runs after the case's setup, so a case that replaces the prober also decides which direct
    // address the check compares with.
    f->app()->RefreshExitIP(*f->Ctx());
    auto r = f->Connect(c.limit);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.error_has), std::string::npos) << r.error().text();
    EXPECT_EQ(f->app()->State().ConnError, c.conn_error);
    f->ExpectRolledBack();
  }
}

// The missing profile is found before the state turns Connecting and before the core is started,
// so there is nothing to roll back.
TEST_F(ConnectTest, NoCachedProfile) {
  store->ClearSubscription();
  auto r = Connect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoProfile()));
  EXPECT_EQ(app()->State().ConnError, "还没有节点配置，请先刷新订阅");
  EXPECT_EQ(core->starts, 0);
}

TEST_F(ConnectTest, TUNModeWaitsForTheAdapterAndHintsOnce) {
  peer().Mutate([](State& s) { s.Mode = Mode::TUN; });
  const base::TimePoint start = clock.Now();
  control->configs = [&, start](const base::Context&) -> base::Result<core::Configs> {
    core::Configs c;
    // The adapter shows up 5 s in. With polls 300 ms apart from 0, the hint is due at 2.1 s, the
    // first poll past the 2 s mark, and the adapter is seen at 5.1 s.
    c.TUN.Enable = clock.Now() - start >= 5s;
    return c;
  };
  std::vector<std::string> progress;
  std::mutex mu;
  auto unsub = app()->Subscribe([&](State s) {
    std::lock_guard l(mu);
    // Subscribers are also called for changes that leave the progress text alone. Dropping repeats
    // makes the count below the number of times the hint appeared, not the number of calls that
    // carried it.
    if (progress.empty() || progress.back() != s.ConnProgress) progress.push_back(s.ConnProgress);
  });
  ASSERT_TRUE(Connect());
  unsub();
  EXPECT_EQ(std::count(progress.begin(), progress.end(), std::string(TUNSlowHint())), 1);
  ASSERT_TRUE(core->last_opts->TUN.has_value());
  EXPECT_FALSE(proxy->active);  // the adapter takes the traffic, not the system proxy
}

TEST(TUNFailureReasonTest, NewestMarkedLineDecides) {
  // The log is searched from its end. In the second case the older line says access denied, but
  // the newer one says leftover and wins. In the third, the blanks around the reason go first and
  // then every quote at either end, which turns ""bad stack"" into bad stack. An empty log gives
  // the general advice.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "虚拟网卡未能启动。请确认已授予管理员权限，并关闭其它正在运行的代理软件"},
      {{"Start TUN listening error: \"Access is denied.\"",
        "Start TUN listening error: \"Cannot create a file when that file already exists.\""},
       "检测到上次残留的虚拟网卡尚未释放。请等待十几秒后重试；若反复出现，重启电脑可清除"},
      {{"other line", "time=x level=error msg=Start TUN listening error:  \"\"bad stack\"\" "},
       "虚拟网卡未能启动：bad stack"},
  };
  for (const auto& [log, want] : cases) EXPECT_EQ(TUNFailureReasonOf(log), want);
}

TEST_F(ConnectTest, DisconnectDuringTheAdapterWaitEndsQuietly) {
  peer().Mutate([](State& s) { s.Mode = Mode::TUN; });
  control->configs = [](const base::Context&) -> base::Result<core::Configs> { return core::Configs{}; };
  auto ctx = Ctx(200s);
  auto fut = std::async(std::launch::async, [&] { return app()->Connect(*ctx); });
  ASSERT_TRUE(clock.WaitForTimers(3));
  while (app()->State().Conn != ConnState::Connecting) std::this_thread::yield();
  // Connect holds op_mu_ for as long as it runs, so Disconnect cancels the attempt before it asks
  // for that lock. Taking the lock first would leave the user waiting until the adapter wait gave
  // up.
  app()->Disconnect();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled()));
  EXPECT_EQ(app()->State().ConnError, "");
  ExpectRolledBack();
}

TEST_F(ConnectTest, NoConnectAfterClosingBegan) {
  // The quit's clean-up raises the flag and then disconnects: a connect that
  // was already running is canceled by that Disconnect, and one that comes
  // later (a tray click, a mode switch's reconnect) starts nothing at all.
  peer().Mutate([](State& s) { s.Mode = Mode::TUN; });
  control->configs = [](const base::Context&) -> base::Result<core::Configs> { return core::Configs{}; };
  auto ctx = Ctx(200s);
  auto running = std::async(std::launch::async, [&] { return app()->Connect(*ctx); });
  ASSERT_TRUE(clock.WaitForTimers(3));
  // The flag goes up before the disconnect. In the other order, a connect arriving between the two
  // calls would find the flag still down and start the core during the quit.
  app()->BeginClosing();
  app()->Disconnect();
  EXPECT_FALSE(running.get());
  ExpectRolledBack();

  int starts = core->starts;
  auto late = app()->Connect(*Ctx());
  ASSERT_FALSE(late);
  // Connect checks the flag once it holds op_mu_ and fails before connectLocked, so neither the
  // core nor the published state is touched.
  EXPECT_EQ(late.error().text(), "app: 程序正在退出，不再连接");
  EXPECT_EQ(core->starts, starts);
  EXPECT_EQ(app()->State().Conn, ConnState::Disconnected);
  ExpectRolledBack();
}

TEST_F(ConnectTest, DisconnectWhileTheCoreChecksTheProfileIsNotARefusal) {
  // The core's check run, killed by the cancellation, gives no reason and
  // reads like a refused profile; the user only pressed disconnect.
  std::atomic<bool> checking{false};
  core->start = [&](const base::Context& ctx) -> base::Status {
    checking = true;
    ctx.Wait();
    return base::Fail(base::MarkedErrorf(core::ErrConfigRejected(), "core: 内核拒绝了这份配置: {}",
                                         "内核未给出原因"));
  };
  auto ctx = Ctx();
  auto fut = std::async(std::launch::async, [&] { return app()->Connect(*ctx); });
  while (!checking) std::this_thread::yield();
  app()->Disconnect();
  ASSERT_FALSE(fut.get());
  // connectErrorMessage looks for a canceled context before it looks at the kind of error. The
  // other way round, this would show the text for a refused profile.
  EXPECT_EQ(app()->State().ConnError, "");
  ExpectRolledBack();
}

TEST_F(ConnectTest, FailedVerificationsFallBackToAutoAndRaiseTheAlert) {
  store->SaveNodeList({"节点选择", {{"自动选择", "URLTest"}, {"香港 01", "Shadowsocks"}}});
  store->UpdateSettings([](store::Settings& s) { s.Node = "香港 01"; });
  app()->RefreshExitIP(*Ctx());
  prober->probe = [](const base::Context&, int port) -> base::Result<netcheck::IPInfo> {
    if (port == 0) return netcheck::IPInfo{kDirectIP, ""};
    return base::Fail(base::Error("netcheck: 超时"));
  };
  // The clock moves only while App waits between two checks, so the time
  // the checks took is theirs alone.
  const base::TimePoint start = clock.Now();
  ASSERT_FALSE(ConnectAsleep(1s));
  auto spent = clock.Now() - start;
  // Each probe through the core fails at once, yet the connect lasts 12 s or more: the check tries
  // again for a while before it blames the node.
  EXPECT_GE(spent, 12s);
  EXPECT_LE(spent, 16s);
  // One failed check is enough to move the saved choice from the fixed node to the URLTest entry
  // of the stored list.
  EXPECT_EQ(Saved().Node, "自动选择");
  EXPECT_EQ(app()->State().VerifyFailures, 1);
  ASSERT_FALSE(ConnectAsleep(1s));
  // Two failures in a row do not raise the alert yet; the third does.
  EXPECT_FALSE(app()->State().VerifyAlert);
  ASSERT_FALSE(ConnectAsleep(1s));
  EXPECT_TRUE(app()->State().VerifyAlert);

  // Puts the fake's default answer back. A connect that succeeds resets the count and the alert in
  // the same change that publishes Connected.
  prober->probe = FakeProber().probe;
  ASSERT_TRUE(Connect());
  EXPECT_EQ(app()->State().VerifyFailures, 0);
  EXPECT_FALSE(app()->State().VerifyAlert);
}

TEST_F(ConnectTest, VerificationCutShortByTheCallersLimitIsATimeoutNotTheNodesFault) {
  // A slow elevation prompt uses most of the caller's 50 s; the check then
  // runs out of the caller's time, not its own.
  store->SaveNodeList({"节点选择", {{"自动选择", "URLTest"}, {"香港 01", "Shadowsocks"}}});
  store->UpdateSettings([](store::Settings& s) { s.Node = "香港 01"; });
  app()->RefreshExitIP(*Ctx());
  // The 40 s start below needs this mode: the proxy mode's bring-up limit of 25 s would end the
  // connect before any check ran.
  peer().Mutate([](State& s) { s.Mode = Mode::TUN; });
  core->start = [&](const base::Context& ctx) -> base::Status {
    base::Sleep(clock, ctx, 40s);
    return base::Ok();
  };
  control->configs = [](const base::Context&) -> base::Result<core::Configs> {
    core::Configs c;
    c.TUN.Enable = true;
    return c;
  };
  prober->probe = [](const base::Context&, int port) -> base::Result<netcheck::IPInfo> {
    if (port == 0) return netcheck::IPInfo{kDirectIP, ""};
    return base::Fail(base::Error("netcheck: 超时"));
  };
  // After the 40 s start, 10 s of the caller's 50 s remain, less than a failing check takes. The
  // error is then a deadline and not ErrVerifyFailed, so connectLocked skips noteVerifyFailure,
  // and both the failure count and the saved node stay as they were.
  ASSERT_FALSE(Connect(50s));
  State s = app()->State();
  EXPECT_EQ(s.ConnError, "连接超时，请重试");
  EXPECT_EQ(s.VerifyFailures, 0);
  EXPECT_EQ(Saved().Node, "香港 01");
  ExpectRolledBack();
}

TEST_F(ConnectTest, CoreDeathEndsTheSessionAndFilesItsTraffic) {
  control->connections = [](const base::Context&) -> base::Result<core::Connections> {
    return core::Connections{1000, 2000, {{"c1", 1000, 2000, "日本 02 2x"}}};
  };
  ASSERT_TRUE(Connect());
  // The core may die only after a poll has counted the bytes; otherwise the session would have no
  // traffic to file.
  Drive([&] {
    while (app()->State().Session->UploadBytes == 0) std::this_thread::yield();
  });
  control->connections = [](const base::Context&) -> base::Result<core::Connections> {
    return base::Fail(base::Error("core-api: connection refused"));
  };
  core->running = false;
  Drive([&] {
    // HandleCoreGone publishes Disconnected first and the error text in a second change. Waiting
    // for the state alone could read the text while it is still empty.
    while (app()->State().Conn != ConnState::Disconnected ||
           app()->State().ConnError.empty()) {
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(app()->State().ConnError, "内核意外退出，已自动断开。请重新连接");
  auto history = app()->TrafficHistory();
  ASSERT_EQ(history.size(), 1u);
  // 1000 bytes up and 2000 down make 3000 used. The node they left through counts double, so 6000
  // are billed.
  EXPECT_EQ(history[0].UsedBytes, 3000);
  EXPECT_EQ(history[0].BilledBytes, 6000);
  ExpectRolledBack();
}

TEST_F(ConnectTest, PollsCutByDisconnectDoNotCountAsCoreLoss) {
  // Two failed polls while the core still runs, then a poll that hangs until
  // the session ends. The disconnect that ends it stops the core: that poll
  // must not be read as the third failure of a dead core, or the loss would
  // tear down the reconnect that follows.
  std::atomic<int> polls{0};
  control->connections = [&](const base::Context& ctx) -> base::Result<core::Connections> {
    if (++polls <= 2) return base::Fail(base::Error("core-api: 500"));
    ctx.Wait();
    return base::Fail(*ctx.Err());
  };
  ASSERT_TRUE(Connect());
  Drive([&] {
    while (polls < 3) std::this_thread::yield();
  });
  // rollback ends the session before it stops the core, so the hanging poll comes back because its
  // session is over and not because the core went away.
  app()->Disconnect();
  control->connections = FakeControl().connections;
  ASSERT_TRUE(Connect());
  clock.Advance(3s);
  app()->Close();  // joins the watcher and anything it started
  // There is a second guard against a late report: HandleCoreGone does nothing unless the session
  // it was given is still the current one.
  EXPECT_EQ(app()->State().Conn, ConnState::Connected);
  EXPECT_EQ(app()->State().ConnError, "");
}

TEST_F(ConnectTest, DirectLookupOverlappingAConnectIsNotTakenAsTheDirectAddress) {
  app()->RefreshExitIP(*Ctx());
  // A direct lookup that is still under way when an adapter comes up
  // leaves through it and sees the node's address.
  base::Notification released;
  std::atomic<bool> waiting{false};
  prober->probe = [&](const base::Context&, int port) -> base::Result<netcheck::IPInfo> {
    if (port == 0) {
      waiting = true;
      released.Wait();
      return netcheck::IPInfo{kNodeIP, "日本"};
    }
    return netcheck::IPInfo{kNodeIP, "日本"};
  };
  auto lookup = std::async(std::launch::async, [&] { app()->RefreshExitIP(*Ctx()); });
  while (!waiting) std::this_thread::yield();
  ASSERT_TRUE(Connect());
  // The held lookup answers only now, with the node's address. Were that kept as the direct
  // address, the second connect would find both addresses equal and fail as if traffic bypassed
  // the core.
  released.Notify();
  lookup.get();
  app()->Disconnect();
  // The direct address is still the one seen without a core, so the next
  // connect passes.
  ASSERT_TRUE(Connect());
}

TEST_F(ConnectTest, ModeSwitchedWhileConnectingIsAppliedBeforeConnected) {
  base::Notification released;
  std::atomic<int> starts{0};
  core->start = [&](const base::Context&) -> base::Status {
    // Holds the first start only; the restart with the new mode passes straight through.
    if (starts++ == 0) released.Wait();
    return base::Ok();
  };
  control->configs = [](const base::Context&) -> base::Result<core::Configs> {
    core::Configs c;
    c.TUN.Enable = true;
    return c;
  };
  auto ctx = Ctx();
  auto fut = std::async(std::launch::async, [&] { return app()->Connect(*ctx); });
  while (starts == 0) std::this_thread::yield();
  // Has to return while the connect still sits in the core's start, holding op_mu_. The switch
  // therefore only changes the setting, and the running connect picks it up.
  ASSERT_TRUE(app()->SetMode(*Ctx(), "tun"));
  released.Notify();
  // settle finds TUN where it had applied Proxy, rolls back and sets switched, and Connect then
  // runs connectLocked again. The caller sees only the result of the second run.
  ASSERT_TRUE(fut.get());
  EXPECT_EQ(app()->State().Conn, ConnState::Connected);
  ASSERT_TRUE(core->last_opts->TUN.has_value());
  // The first run did enable the system proxy; the rollback before the restart turned it off
  // again.
  EXPECT_FALSE(proxy->active);
  EXPECT_EQ(Saved().Mode, "tun");
}

TEST_F(ConnectTest, GlobalWithoutMainGroupConnectsWithRuleAndTheNoticeClearsNextTime) {
  peer().Mutate([](State& s) { s.Routing = Routing::Global; });
  store->UpdateSettings([](store::Settings& s) { s.Routing = "global"; });
  // Without a main group the global routing cannot be applied, and connectLocked falls back to
  // rule.
  control->group.reset();
  ASSERT_TRUE(Connect());
  State s = app()->State();
  EXPECT_EQ(s.Routing, Routing::Rule);
  EXPECT_EQ(s.Degraded, kDegradedGlobal);
  // The fallback changes the running state only. The user's saved choice stays global.
  EXPECT_EQ(Saved().Routing, "global");

  app()->Disconnect();
  // The group is still missing, but the state now says Rule, so routing succeeds. The old notice
  // was cleared when this connect turned the state to Connecting.
  ASSERT_TRUE(Connect());
  EXPECT_EQ(app()->State().Degraded, "");
}

}  // namespace
}  // namespace velquora::app
