// Answers that arrive after the connection they belong to has ended, and
// switches changed while a connect runs: each result lands in the session it
// was asked for, or nowhere.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/fakes_test.h"
#include "support/gate.h"
#include "support/wait_until.h"

namespace velquora::app {
namespace {

bool Eventually(const std::function<bool()>& cond) {
  return velquora::testing::WaitUntil(cond, std::chrono::seconds(20));
}

using velquora::testing::Gate;

using SessionTest = AppFixture;

std::vector<store::TrafficRecord> History(store::Store& st) {
  std::vector<store::TrafficRecord> records;
  st.ReadJSON(store::kTrafficHistoryFile, records);
  return records;
}

// The first connection's poll is answered only after the second connection
// is up, with the first core's much larger totals. Counted in the second, it
// would read as a core restart (1000100 instead of 100).
TEST_F(SessionTest, LateUsageAnswerOfAnEndedConnectionIsNotCountedInTheNext) {
  Gate late;
  std::atomic<int> polls{0};
  std::atomic<bool> first{true};
  control->connections = [&](const base::Context&) -> base::Result<core::Connections> {
    polls++;
    if (first.exchange(false)) {
      late.Pass();
      return core::Connections{1000000, 0, {{"old", 1000000, 0, "香港 01"}}};
    }
    return core::Connections{100, 0, {{"new", 100, 0, "香港 01"}}};
  };
  // Moves time by a poll's pause, once the watcher waits for it, until cond.
  auto tick_until = [&](const std::function<bool()>& cond) {
    return Eventually([&] {
      if (cond()) return true;
      if (watched.Pending(1s) > 0) clock.Advance(1s);
      return false;
    });
  };
  ConnectAndWaitForNodes();
  ASSERT_TRUE(tick_until([&] { return late.entered() == 1; }));
  app()->Disconnect();
  ConnectAndWaitForNodes();
  const int before = polls;
  late.Open();
  ASSERT_TRUE(tick_until([&] {
    auto s = app()->State().Session;
    return polls > before + 1 && s && s->UploadBytes == 100;
  }));
  app()->Disconnect();
  auto records = History(*store);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().Up + records.front().Down, 100);
  EXPECT_EQ(records.front().Billed, 100);
}

// Connect and disconnect in quick turns while polls answer late: every
// session's record holds only its own bytes.
TEST_F(SessionTest, InterleavedConnectsAndLatePollsKeepEachRecordToItsSession) {
  std::atomic<int64_t> session_no{0};
  control->connections = [&](const base::Context& ctx) -> base::Result<core::Connections> {
    const int64_t mine = session_no;
    // Every answer comes only as its poll's limit runs out or its session
    // ends, so each session's last poll is answered after the disconnect.
    ctx.Wait();
    const int64_t bytes = 1000 * mine;
    return core::Connections{bytes, 0, {{"c" + std::to_string(mine), bytes, 0, "香港 01"}}};
  };
  for (int i = 1; i <= 4; ++i) {
    session_no = i;
    ConnectAndWaitForNodes();
    ASSERT_TRUE(Eventually([&] {
      clock.Advance(1s);
      auto s = app()->State().Session;
      return s && s->UploadBytes == 1000 * i;
    }));
    app()->Disconnect();
  }
  auto records = History(*store);
  ASSERT_EQ(records.size(), 4u);
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(records[k].Up, int64_t(1000 * (4 - k))) << k;
}

// The group is cleared (a sign-out, a disconnect) while a test of all nodes
// is starting: the test works on the list it checked and applies nothing.
TEST_F(SessionTest, TestOfAllNodesSurvivesTheGroupBeingClearedMeanwhile) {
  ConnectAndWaitForNodes();
  auto unsub = app()->Subscribe([this](State s) {
    if (s.Testing && s.Group) peer().Mutate([](State& st) { st.Group = nullptr; });
  });
  EXPECT_TRUE(app()->TestAllNodes(*Ctx()));
  unsub();
  EXPECT_EQ(app()->State().Group, nullptr);
  EXPECT_FALSE(app()->State().Testing);
}

// A connect asked for before the user pressed disconnect - waiting behind a
// running one - never starts a core afterwards.
TEST_F(SessionTest, DisconnectStopsAConnectWaitingForItsTurn) {
  core->start = [](const base::Context& ctx) -> base::Status {
    ctx.Wait();
    return base::Fail(*ctx.Err());
  };
  auto running = std::async(std::launch::async, [&] { return app()->Connect(*Ctx()); });
  ASSERT_TRUE(Eventually([&] { return core->starts == 1; }));
  auto queued = std::async(std::launch::async, [&] { return app()->Connect(*Ctx()); });
  ASSERT_TRUE(Eventually([&] { return peer().connectAttempts() == 2; }));
  app()->Disconnect();
  EXPECT_FALSE(running.get());
  auto q = queued.get();
  EXPECT_FALSE(q);
  EXPECT_TRUE(base::Is(q.error(), base::Canceled())) << q.error().text();
  EXPECT_EQ(core->starts, 1);
  ExpectRolledBack();
  EXPECT_EQ(app()->State().ConnError, "");
}

// A switch the connect cannot take into a running core (mode, remote DNS)
// restarts it; a disconnect that comes as the round ends stops it there.
TEST_F(SessionTest, DisconnectBetweenRestartRoundsEndsTheConnect) {
  std::atomic<int> probes{0};
  std::future<void> disconnect;
  prober->probe = [&](const base::Context& ctx, int port) -> base::Result<netcheck::IPInfo> {
    if (port == 0) return netcheck::IPInfo{kDirectIP, ""};
    if (probes++ == 0) {
      // The user turns remote DNS on while the first round checks the node
      // (the round must start again), and presses disconnect right after;
      // the check still answers.
      peer().Mutate([](State& s) { s.RemoteDNS = true; });
      disconnect = std::async(std::launch::async, [&] { app()->Disconnect(); });
      EXPECT_TRUE(Eventually([&] { return ctx.Done(); }));
    }
    return netcheck::IPInfo{kNodeIP, "日本"};
  };
  auto r = Connect();
  disconnect.get();
  EXPECT_FALSE(r);
  EXPECT_EQ(core->starts, 1);
  ExpectRolledBack();
}

// Disconnect pressed at each step of a connect: the step fails because it was
// canceled, and the page shows no error for it.
TEST(CanceledConnectTest, LeavesNoConnectError) {
  struct Case {
    const char* step;
    std::function<void(AppRig&, const std::function<void(const base::Context&)>&)> block;
  };
  const Case cases[] = {
      {"starting the core",
       [](AppRig& f, const std::function<void(const base::Context&)>& press) {
         f.core->start = [press](const base::Context& ctx) -> base::Status {
           press(ctx);
           return base::Fail(*ctx.Err());
         };
       }},
      {"applying the routing",
       [](AppRig& f, const std::function<void(const base::Context&)>& press) {
         f.peer().Mutate([](State& s) { s.Routing = Routing::Global; });
         f.control->set_mode_in = [press](const base::Context& ctx, std::string_view) -> base::Status {
           press(ctx);
           return base::Fail(base::Errorf("core-api: 请求失败: {}", *ctx.Err()));
         };
       }},
      {"checking the exit address",
       [](AppRig& f, const std::function<void(const base::Context&)>& press) {
         f.prober->probe = [press](const base::Context& ctx, int port) -> base::Result<netcheck::IPInfo> {
           if (port == 0) return netcheck::IPInfo{kDirectIP, ""};
           press(ctx);
           return base::Fail(base::Error("netcheck: 所有出口 IP 服务都失败了"));
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    AppRig f;
    std::future<void> disconnect;
    std::once_flag once;
    // The user presses disconnect while the step runs; the step sees its
    // context end.
    auto press = [&](const base::Context& ctx) {
      std::call_once(once, [&] {
        disconnect = std::async(std::launch::async, [&] { f.app()->Disconnect(); });
      });
      EXPECT_TRUE(Eventually([&] { return ctx.Done(); }));
    };
    c.block(f, press);
    EXPECT_FALSE(f.Connect());
    ASSERT_TRUE(disconnect.valid());
    disconnect.get();
    f.ExpectRolledBack();
    EXPECT_EQ(f.app()->State().ConnError, "");
  }
}

}  // namespace
}  // namespace velquora::app

namespace velquora::app {
namespace {

// What the page warns about while connected, and what ends the warning.
TEST(ConnectionWarningTest, SetByFailedChecksAndClearedByTrafficNodeChangeOrDisconnect) {
  AppRig f;
  std::atomic<bool> exit_fails{false};
  std::atomic<int64_t> proxied{0};
  f.prober->probe = [&](const base::Context&, int port) -> base::Result<netcheck::IPInfo> {
    if (port == 0) return netcheck::IPInfo{kDirectIP, ""};
    if (exit_fails) return base::Fail(base::Error("netcheck: 所有出口 IP 服务都失败了"));
    return netcheck::IPInfo{kNodeIP, "日本"};
  };
  f.control->delay = [](const base::Context&, std::string_view n) -> std::optional<int64_t> {
    if (n == "香港 01") return std::nullopt;
    return 50;
  };
  f.control->connections = [&](const base::Context&) -> base::Result<core::Connections> {
    return core::Connections{proxied, 0, {{"c", proxied, 0, "香港 01"}}};
  };
  f.ConnectAndWaitForNodes();
  auto warning = [&] { return f.app()->State().Warning; };
  EXPECT_EQ(warning(), "");

  // Another node failing says nothing; the selected one does.
  ASSERT_TRUE(f.app()->TestNode(*f.Ctx(), "日本 02 2x"));
  EXPECT_EQ(warning(), "");
  ASSERT_TRUE(f.app()->TestNode(*f.Ctx(), "香港 01"));
  EXPECT_EQ(warning(), "当前节点「香港 01」测速失败，可能上不了网。可换个节点再试");
  // A node change ends it.
  ASSERT_TRUE(f.app()->SelectNode(*f.Ctx(), "日本 02 2x"));
  EXPECT_EQ(warning(), "");
  // The lookup the node change starts is over before the next step.
  ASSERT_TRUE(Eventually([&] {
    State s = f.app()->State();
    return !s.ExitIP.empty() && !s.ExitIPChecking;
  }));

  // A failed exit check through the core; traffic through a node ends it.
  exit_fails = true;
  f.app()->RefreshExitIP(*f.Ctx());
  EXPECT_EQ(warning(), "出口 IP 检测未通过，当前节点可能上不了网。可换个节点再试");
  proxied = 4096;
  ASSERT_TRUE(Eventually([&] {
    if (f.watched.Pending(1s) > 0) f.clock.Advance(1s);
    return warning().empty();
  }));

  // And a disconnect.
  f.app()->RefreshExitIP(*f.Ctx());
  EXPECT_NE(warning(), "");
  f.app()->Disconnect();
  EXPECT_EQ(warning(), "");
  // Nothing is warned about while not connected.
  f.app()->RefreshExitIP(*f.Ctx());
  EXPECT_EQ(warning(), "");
}

// One exit-address lookup at a time: a second request waits for the one
// under way, and the page sees the lookup running.
TEST(ExitLookupTest, SecondRequestJoinsTheRunningOne) {
  AppRig f;
  Gate answer;
  std::atomic<int> probes{0};
  f.prober->probe = [&](const base::Context&, int) -> base::Result<netcheck::IPInfo> {
    probes++;
    answer.Pass();
    return netcheck::IPInfo{kDirectIP, "中国"};
  };
  auto first = std::async(std::launch::async, [&] { f.app()->RefreshExitIP(*f.Ctx()); });
  ASSERT_TRUE(Eventually([&] { return answer.entered() == 1; }));
  EXPECT_TRUE(f.app()->State().ExitIPChecking);
  auto second = std::async(std::launch::async, [&] { f.app()->RefreshExitIP(*f.Ctx()); });
  ASSERT_TRUE(Eventually([&] { return f.peer().exitLookupWaiters() == 1; }));
  answer.Open();
  first.get();
  second.get();
  EXPECT_EQ(probes, 1);
  State s = f.app()->State();
  EXPECT_FALSE(s.ExitIPChecking);
  EXPECT_EQ(s.ExitIP, std::string(kDirectIP) + " · 中国");
  // A later request looks again.
  f.app()->RefreshExitIP(*f.Ctx());
  EXPECT_EQ(probes, 2);
}

// Routing and node chosen while the connect runs are in the running core
// when it reports "connected", not only in the state and settings.json.
TEST(SwitchWhileConnectingTest, TheRunningCoreGetsWhatThePageShows) {
  struct Case {
    const char* name;
    std::function<void(App&, const base::Context&)> change;
    std::function<void(AppRig&)> expect;
  };
  const Case cases[] = {
      {"routing to global",
       [](App& a, const base::Context& ctx) { EXPECT_TRUE(a.SetRouting(ctx, "global")); },
       [](AppRig& f) {
         EXPECT_EQ(f.app()->State().Routing, Routing::Global);
         std::lock_guard l(f.control->mu);
         ASSERT_FALSE(f.control->modes.empty());
         EXPECT_EQ(f.control->modes.back(), "global");
       }},
      {"another node",
       [](App& a, const base::Context& ctx) { EXPECT_TRUE(a.SelectNode(ctx, "日本 02 2x")); },
       [](AppRig& f) {
         EXPECT_EQ(f.Saved().Node, "日本 02 2x");
         std::lock_guard l(f.control->mu);
         ASSERT_FALSE(f.control->selects.empty());
         EXPECT_EQ(f.control->selects.back(), "日本 02 2x");
         EXPECT_EQ(f.control->group->Now, "日本 02 2x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppRig f;
    store::NodeList cached{"节点选择", {{"自动选择", "URLTest"}, {"香港 01", "Shadowsocks"},
                                       {"日本 02 2x", "Shadowsocks"}}};
    f.ShowCachedList(cached);
    std::atomic<bool> changed{false};
    f.prober->probe = [&](const base::Context& ctx, int port) -> base::Result<netcheck::IPInfo> {
      if (port == 0) return netcheck::IPInfo{kDirectIP, ""};
      if (!changed.exchange(true)) c.change(*f.app(), ctx);
      return netcheck::IPInfo{kNodeIP, "日本"};
    };
    ASSERT_TRUE(f.Connect());
    ASSERT_TRUE(changed);
    EXPECT_EQ(f.app()->State().Conn, ConnState::Connected);
    c.expect(f);
    f.app()->Disconnect();
  }
}

}  // namespace
}  // namespace velquora::app
