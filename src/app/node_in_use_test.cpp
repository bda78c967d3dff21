// The exit address shown follows the node the traffic uses: when the
// automatic group moves to another node while connected, the address is
// looked up again, once, whichever way the client learned of the move.
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/fakes_test.h"
#include "support/gate.h"
#include "support/wait_until.h"

namespace velquora::app {
namespace {

using velquora::testing::Gate;

bool Eventually(const std::function<bool()>& cond) {
  return velquora::testing::WaitUntil(cond, std::chrono::seconds(20));
}

constexpr const char* kAuto = "自动选择";
constexpr const char* kWarnExitCheck = "出口 IP 检测未通过，当前节点可能上不了网。可换个节点再试";

const std::map<std::string, std::string>& ExitOf() {
  static const std::map<std::string, std::string> m = {
      {"香港 01", "198.51.100.1"}, {"日本 02 2x", "198.51.100.2"}, {"美国 03", "198.51.100.3"}};
  return m;
}

// A core that routes by its main group: a lookup through it sees the exit
// of the node the group uses at that moment (through the automatic member
// when that is the selection), and its connection table is what the test
// opened.
struct RoutedRig : AppRig {
  explicit RoutedRig(bool automatic) {
    control->group->Nodes.push_back({"美国 03", "Shadowsocks", std::nullopt, true});
    control->group->Nodes[0].Now = "香港 01";
    if (automatic) control->group->Now = kAuto;
    prober->probe = [this](const base::Context&, int port) -> base::Result<netcheck::IPInfo> {
      if (port == 0) return netcheck::IPInfo{kDirectIP, ""};
      on_probe();
      if (unreachable) return base::Fail(base::Error("连接超时"));
      netcheck::IPInfo seen{ExitOf().at(InUse()), ""};
      after_probe();
      return seen;
    };
    control->connections = [this](const base::Context&) -> base::Result<core::Connections> {
      polls++;
      std::lock_guard l(conns_mu);
      return conns;
    };
  }

  std::string InUse() {
    std::lock_guard l(control->mu);
    const core::Group& g = *control->group;
    return g.Now == kAuto ? g.Nodes[0].Now : g.Now;
  }
  // The core's own test round picks another node.
  void MoveAuto(const std::string& to) {
    std::lock_guard l(control->mu);
    control->group->Nodes[0].Now = to;
  }
  // A connection the core routed along chain (the node first).
  void Open(std::vector<std::string> chain) {
    std::lock_guard l(conns_mu);
    core::Connection c;
    c.ID = "c" + std::to_string(conns.Items.size());
    c.Upload = 100;
    c.Node = chain.front();
    c.Chains = std::move(chain);
    conns.Items.push_back(std::move(c));
  }
  // Returns once the usage watcher has handled a poll made after now.
  void Poll() {
    const int want = polls + 2;
    ASSERT_TRUE(Eventually([&] {
      if (watched.Pending(1s) > 0) clock.Advance(1s);
      return polls >= want;
    }));
  }
  std::string Shown() { return app()->State().ExitIP; }
  bool Settled() {
    State s = app()->State();
    return !s.ExitIPChecking && !peer().exitRecheckQueued();
  }

  std::function<void()> on_probe = [] {};
  std::function<void()> after_probe = [] {};
  std::atomic<bool> unreachable{false};
  std::atomic<int> polls{0};
  std::mutex conns_mu;
  core::Connections conns;
};

TEST(NodeInUseTest, AMoveOfTheAutomaticGroupIsCheckedOnceAndShown) {
  struct Case {
    const char* name;
    std::function<void(RoutedRig&)> learn;
    bool unreachable = false;
  };
  const Case cases[] = {
      {"the page refreshes the list", [](RoutedRig& f) { ASSERT_TRUE(f.app()->RefreshNodes(*f.Ctx())); }},
      {"a connection opened through the new node",
       [](RoutedRig& f) {
         f.Open({"日本 02 2x", kAuto, "节点选择"});
         f.Poll();
       }},
      {"a test of all nodes", [](RoutedRig& f) { ASSERT_TRUE(f.app()->TestAllNodes(*f.Ctx())); }},
      {"a test of one node", [](RoutedRig& f) { ASSERT_TRUE(f.app()->TestNode(*f.Ctx(), "美国 03")); }},
      {"the new node does not answer",
       [](RoutedRig& f) { ASSERT_TRUE(f.app()->RefreshNodes(*f.Ctx())); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutedRig f(true);
    f.ConnectAndWaitForNodes();
    ASSERT_EQ(f.Shown(), ExitOf().at("香港 01"));
    f.MoveAuto("日本 02 2x");
    f.unreachable = c.unreachable;
    c.learn(f);
    if (c.unreachable) {
      ASSERT_TRUE(Eventually([&] { return f.app()->State().Warning == kWarnExitCheck && f.Settled(); }))
          << f.app()->State().Warning;
      EXPECT_EQ(f.Shown(), "");
    } else {
      ASSERT_TRUE(Eventually([&] { return f.Shown() == ExitOf().at("日本 02 2x") && f.Settled(); }))
          << f.Shown();
      EXPECT_EQ(f.app()->State().Warning, "");
    }
    EXPECT_EQ(f.app()->State().Group->AutoNow, "日本 02 2x");
    f.app()->Close();
    EXPECT_EQ(f.prober->through_core, 2) << "the connect's check and one more";
  }
}

// A change while the connect's check runs is looked up once after it: the
// core's first test round moves the automatic group just after the check
// went through the node used before it (the first list read shows the
// move), or the user chooses a node, which is selected after the check.
TEST(NodeInUseTest, AChangeDuringTheConnectsCheckIsCheckedOnce) {
  const struct Case {
    const char* name;
    bool automatic;
    std::function<void(RoutedRig&)> during_check;
  } cases[] = {
      {"the automatic group moves", true, [](RoutedRig& f) { f.MoveAuto("日本 02 2x"); }},
      {"a node is chosen", false,
       [](RoutedRig& f) { EXPECT_TRUE(f.app()->SelectNode(*f.Ctx(), "日本 02 2x")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutedRig f(c.automatic);
    if (!c.automatic) {
      // The cached list lets the node be chosen before the list is read.
      f.ShowCachedList({"节点选择", {{kAuto, "URLTest"}, {"香港 01", "Shadowsocks"},
                                     {"日本 02 2x", "Shadowsocks"}, {"美国 03", "Shadowsocks"}}});
    }
    std::atomic<bool> done{false};
    f.after_probe = [&] {
      if (!done.exchange(true)) c.during_check(f);
    };
    f.ConnectAndWaitForNodes();
    ASSERT_TRUE(Eventually([&] { return f.Shown() == ExitOf().at("日本 02 2x") && f.Settled(); }))
        << f.Shown();
    f.app()->Close();
    EXPECT_EQ(f.prober->through_core, 2);
  }
}

// Two moves while a lookup runs: the page says a lookup runs, and after it
// exactly one more is made, which shows the node used now.
TEST(NodeInUseTest, MovesDuringALookupMakeOneMoreLookup) {
  RoutedRig f(true);
  f.ConnectAndWaitForNodes();
  Gate answer;
  f.on_probe = [&] { answer.Pass(); };
  auto manual = std::async(std::launch::async, [&] { f.app()->RefreshExitIP(*f.Ctx()); });
  ASSERT_TRUE(Eventually([&] { return answer.entered() == 1; }));
  for (const char* to : {"日本 02 2x", "美国 03"}) {
    f.MoveAuto(to);
    ASSERT_TRUE(f.app()->RefreshNodes(*f.Ctx()));
  }
  EXPECT_TRUE(f.app()->State().ExitIPChecking);
  EXPECT_TRUE(f.peer().exitRecheckQueued());
  answer.Open();
  manual.get();
  ASSERT_TRUE(Eventually([&] { return answer.entered() == 2 && f.Settled(); }));
  f.on_probe = [] {};
  EXPECT_EQ(f.Shown(), ExitOf().at("美国 03"));
  f.app()->Close();
  EXPECT_EQ(f.prober->through_core, 3) << "the connect's check, the user's lookup and one more";
}

// What does not move the traffic, or comes when there is no connection to
// move, looks nothing up.
TEST(NodeInUseTest, NoLookupWithoutAMoveOfTheConnectedTraffic) {
  struct Case {
    const char* name;
    bool automatic;
    std::function<void(RoutedRig&)> act;
    int lookups = 1;  // through the core, the connect's check included
  };
  const Case cases[] = {
      {"the first choice a connect shows", true, [](RoutedRig&) {}},
      {"a fixed node is selected", false,
       [](RoutedRig& f) {
         f.MoveAuto("日本 02 2x");
         ASSERT_TRUE(f.app()->RefreshNodes(*f.Ctx()));
         EXPECT_EQ(f.app()->State().Group->AutoNow, "日本 02 2x");
       }},
      {"connections that say nothing new", true,
       [](RoutedRig& f) {
         const int reads = f.control->group_reads;
         f.Open({"香港 01", kAuto, "节点选择"});  // the choice shown
         f.Open({"日本 02 2x", "流媒体"});        // another group's node
         f.Poll();
         // Opened before the move: the core routed it by the old choice.
         f.MoveAuto("日本 02 2x");
         f.Poll();
         EXPECT_EQ(f.control->group_reads, reads);
       }},
      {"disconnected while the list was on its way", true,
       [](RoutedRig& f) {
         Gate answer;
         f.control->on_group = [&] { answer.Pass(); };
         auto refresh = std::async(std::launch::async, [&] { return f.app()->RefreshNodes(*f.Ctx()); });
         ASSERT_TRUE(Eventually([&] { return answer.entered() == 1; }));
         f.MoveAuto("日本 02 2x");
         f.app()->Disconnect();
         answer.Open();
         EXPECT_EQ(refresh.get().error().text(), "app: 未连接");
         f.control->on_group = [] {};
         auto g = f.app()->State().Group;
         ASSERT_NE(g, nullptr);
         EXPECT_TRUE(g->Offline) << "a live list shown while disconnected";
       }},
      {"disconnected before the second lookup's turn", true,
       [](RoutedRig& f) {
         Gate answer;
         f.on_probe = [&] { answer.Pass(); };
         auto manual = std::async(std::launch::async, [&] { f.app()->RefreshExitIP(*f.Ctx()); });
         ASSERT_TRUE(Eventually([&] { return answer.entered() == 1; }));
         f.MoveAuto("日本 02 2x");
         ASSERT_TRUE(f.app()->RefreshNodes(*f.Ctx()));
         f.app()->Disconnect();
         answer.Open();
         manual.get();
         f.on_probe = [] {};
         ASSERT_TRUE(Eventually([&] { return f.Settled(); }));
         EXPECT_EQ(f.Shown(), "");
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutedRig f(c.automatic);
    f.ConnectAndWaitForNodes();
    c.act(f);
    EXPECT_TRUE(f.Settled());
    f.app()->Close();
    EXPECT_EQ(f.prober->through_core, c.lookups);
  }
}

}  // namespace
}  // namespace velquora::app
