/*
 * Tests what a connect, a refresh, a choice and delay tests do to the node list in the app's
 * state. The fixture's fake core supplies the group and the answers, and the store holds the saved
 * list and settings. A test first shapes those fakes, then connects, then reads State() or the
 * saved data. Tests that need the list in place wait for it with ConnectAndWaitForNodes or Close,
 * and those with pauses run on the fixture's hand-moved clock.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include "app/fakes_test.h"
#include "app/internal.h"

namespace velquora::app {
namespace {

using NodesTest = AppFixture;

core::Group Named(std::vector<std::string> names, std::string now = "") {
  core::Group g{"节点选择", std::move(now), {}};
  for (auto& n : names) g.Nodes.push_back({n, "Shadowsocks", std::nullopt, true});
  return g;
}

TEST_F(NodesTest, ListChangesAfterAConnectAreToldOnce) {
  store->SaveNodeList({"节点选择", {{"A", "ss"}, {"B", "ss"}, {"C", "ss"}}});
  // Against the saved A, B, C this list adds D and E and drops A, which gives the tip's 2 and 1
  // and leaves four nodes.
  control->group = Named({"B", "C", "D", "E"});
  ASSERT_TRUE(Connect());
  app()->Close();  // waits for the node refresh that follows a connect
  State s = app()->State();
  EXPECT_EQ(s.Tip, "节点列表已更新：新增 2 个，移除 1 个");
  EXPECT_EQ(s.TipSeq, 1);
  ASSERT_NE(s.Group, nullptr);
  EXPECT_EQ(s.Group->Nodes.size(), 4u);
  // The new list must also replace the saved one, or the next connect would report the same
  // changes again.
  EXPECT_EQ(store->LoadNodeList()->Nodes.size(), 4u);
}

TEST_F(NodesTest, VanishedRememberedNodeIsReplacedButAnEmptyListForgetsNothing) {
  struct Case {
    core::Group group;
    std::string remembered_after;
    std::string tip;
  };
  // The fallback depends on the new list: if it has 自动选择, that becomes the remembered node,
  // otherwise the memory is emptied.
  const Case cases[] = {
      {ThreeNodes(), "自动选择", "你选的节点「美国 9」已不在订阅里，已切换为自动选择"},
      {Named({"香港 01"}, "香港 01"), "", "你选的节点「美国 9」已不在订阅里，已改用默认节点"},
      // An empty list says nothing about the node: it stays remembered.
      {Named({}), "美国 9", ""},
  };
  for (const auto& c : cases) {
    // A fresh rig per case keeps one case's settings and tip out of the next.
    AppRig rig;
    rig.control->group = c.group;
    rig.store->UpdateSettings([](store::Settings& s) { s.Node = "美国 9"; });
    ASSERT_TRUE(rig.Connect());
    // Read straight after Connect, without waiting for Close, so the replacement has to be
    // finished when Connect returns.
    EXPECT_EQ(rig.Saved().Node, c.remembered_after);
    EXPECT_EQ(rig.app()->State().Tip, c.tip);
    rig.app()->Close();
  }
}

TEST_F(NodesTest, RememberedNodeIsSelectedAtConnect) {
  store->UpdateSettings([](store::Settings& s) { s.Node = "日本 02 2x"; });
  ASSERT_TRUE(Connect());
  // Comparing the whole vector also proves that the node was selected once and nothing else was.
  EXPECT_EQ(control->selects, std::vector<std::string>{"日本 02 2x"});
}

TEST_F(NodesTest, SelectWhileDisconnectedOnlyFromTheCache) {
  EXPECT_EQ(app()->SelectNode(*Ctx(), "A").error().text(), "app: 还没有节点列表，请先连接一次");
  store->SaveNodeList({"节点选择", {{"A", "ss"}, {"B", "ss"}}});
  peer().Mutate([&](State& s) { s.Group = GroupViewOf(&*control->group); });
  // A list exists now, so the refusal is about the name: Z is not in it.
  EXPECT_EQ(app()->SelectNode(*Ctx(), "Z").error().text(), "app: 节点 Z 不在列表里");
  ASSERT_TRUE(app()->SelectNode(*Ctx(), "B"));
  EXPECT_EQ(Saved().Node, "B");
  EXPECT_EQ(app()->State().Group->Now, "B");
}

TEST_F(NodesTest, AtMostFourDelayTestsInFlightThenCoolDown) {
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("n" + std::to_string(i));
  control->group = Named(names);
  std::atomic<int> inflight{0}, peak{0};
  control->delay = [&](const base::Context& ctx, std::string_view) -> std::optional<int64_t> {
    int now = ++inflight;
    // Raises peak to now without a lock. A failed exchange reloads p, so the loop ends once the
    // value is stored or another thread has stored one at least as high.
    for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
    // The answer waits on the test clock, which keeps several tests open at once for peak to
    // count.
    base::Sleep(clock, ctx, 1s);
    --inflight;
    return 80;
  };
  ConnectAndWaitForNodes();

  auto ctx = Ctx(180s);
  ASSERT_TRUE(Drive([&] { return app()->TestAllNodes(*ctx); }, 10ms));
  EXPECT_LE(peak.load(), 4);
  // Without a lower bound, testing the nodes one after another would also pass.
  EXPECT_GE(peak.load(), 2);
  State s = app()->State();
  for (const auto& n : s.Group->Nodes) EXPECT_EQ(n.DelayMs, 80) << n.Name;
  EXPECT_FALSE(s.Testing);
  EXPECT_EQ(s.TestCooldown, 10);

  // Five of the ten seconds have gone, so a second test of all nodes is still refused.
  clock.Advance(5s);
  EXPECT_TRUE(base::Is(app()->TestAllNodes(*ctx).error(), ErrTestBusy()));
  // A single node is not held up by the cool-down.
  ASSERT_TRUE(Drive([&] { return app()->TestNode(*ctx, "n3"); }));
  // With the five seconds above this makes eleven, past the cool-down of ten.
  for (int i = 0; i < 6; ++i) clock.Advance(1s);
  Drive([&] {
    while (app()->State().TestCooldown != 0) std::this_thread::yield();
  });
  ASSERT_TRUE(Drive([&] { return app()->TestAllNodes(*ctx); }, 10ms));
}

TEST_F(NodesTest, FailedSingleTestMarksOnlyThatNodeAndRefreshKeepsMeasuredDelays) {
  control->delay = [](const base::Context&, std::string_view n) -> std::optional<int64_t> {
    if (n == "香港 01") return std::nullopt;
    return 120;
  };
  ConnectAndWaitForNodes();
  // A node that does not answer is no error of the call: TestNode succeeds and the result shows
  // only in the node's Usable.
  ASSERT_TRUE(app()->TestNode(*Ctx(), "香港 01"));
  ASSERT_TRUE(app()->TestNode(*Ctx(), "自动选择"));
  State s = app()->State();
  EXPECT_EQ(s.Group->Now, "香港 01");
  EXPECT_FALSE(s.Group->Nodes[1].Usable);
  EXPECT_TRUE(s.Group->Nodes[2].Usable);
  EXPECT_EQ(s.TestingNodes, nullptr);

  ASSERT_TRUE(app()->RefreshNodes(*Ctx()));
  s = app()->State();
  EXPECT_EQ(s.Group->Nodes[0].DelayMs, 120);  // measured, the core reports none
  EXPECT_EQ(s.Group->Nodes[1].DelayMs, 0);
}

// The list is replaced by one in another order while a test of all nodes
// runs: every answer, before and after, lands on its own node by name.
TEST_F(NodesTest, AnswersFollowTheirNodeIntoAReplacedList) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("n" + std::to_string(i));
  control->group = Named(names);
  ConnectAndWaitForNodes();
  std::atomic<int> answered{0};
  control->delay = [&](const base::Context& ctx, std::string_view n) -> std::optional<int64_t> {
    // Exactly one call sees 20, so the list is reversed once, with answers on both sides of it.
    // The lock ends with the inner block and is not held across RefreshNodes.
    if (++answered == 20) {
      {
        std::lock_guard l(control->mu);
        std::reverse(control->group->Nodes.begin(), control->group->Nodes.end());
      }
      EXPECT_TRUE(app()->RefreshNodes(ctx));
    }
    // The delay encodes the name, n7 giving 107, so an answer stored by position would show up as
    // a wrong number.
    return 100 + std::stoi(std::string(n.substr(1)));
  };
  ASSERT_TRUE(app()->TestAllNodes(*Ctx()));
  State s = app()->State();
  ASSERT_EQ(s.Group->Nodes.size(), 40u);
  // n39 in front proves the reversed list really took the place of the first.
  EXPECT_EQ(s.Group->Nodes.front().Name, "n39");
  for (const auto& n : s.Group->Nodes) {
    EXPECT_EQ(n.DelayMs, 100 + std::stoi(n.Name.substr(1))) << n.Name;
    EXPECT_TRUE(n.Usable) << n.Name;
  }
}

// The automatic group's current choice, as the core reports it.
TEST_F(NodesTest, AutomaticGroupsChoiceIsShown) {
  control->group->Nodes[0].Now = "日本 02 2x";
  ConnectAndWaitForNodes();
  EXPECT_EQ(app()->State().Group->AutoNow, "日本 02 2x");
  {
    std::lock_guard l(control->mu);
    control->group->Nodes[0].Now = "香港 01";
  }
  ASSERT_TRUE(app()->RefreshNodes(*Ctx()));
  EXPECT_EQ(app()->State().Group->AutoNow, "香港 01");
}

TEST_F(NodesTest, TestsAndRefreshNeedAConnection) {
  EXPECT_EQ(app()->TestAllNodes(*Ctx()).error().text(), "app: 未连接，无法测速");
  // No list holds x, yet the error is about the connection, so that is checked before the name.
  EXPECT_EQ(app()->TestNode(*Ctx(), "x").error().text(), "app: 未连接，无法测速");
  EXPECT_EQ(app()->RefreshNodes(*Ctx()).error().text(), "app: 未连接");
}

}  // namespace
}  // namespace velquora::app
