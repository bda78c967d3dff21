// A subscription with 2,000 nodes, end to end: the real client against the
// sandbox, whose profile lists 2,000 nodes (12 groups listing all of them,
// 3,000 rules) spread over the sandbox's relays and its dead node. The user
// connects and tests every node from the page; the page ends with every
// node's result in the right row, while its list keeps only the rows on
// screen.
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/rig.h"
#include "sandbox/large_profile.h"
#include "support/cannot_run.h"

namespace velquora::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kNodes = 2000;

class LargeProfileE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig_.Unusable().empty()) VQ_CANNOT_RUN() << rig_.Unusable();
  }

  // A small summary of the page's own state (the whole state of 2,000 nodes
  // would be read back on every poll).
  json Summary() {
    auto text = rig_.Ask(
        "JSON.stringify({phase: state.phase, conn: state.conn, testing: !!state.testing,"
        " cooldown: state.test_cooldown || 0, nodes: state.group && state.group.nodes ? state.group.nodes.length : 0,"
        " rows: document.querySelectorAll('#nodes-list .node').length,"
        " title: document.getElementById('group-name').textContent})",
        10s);
    json j = text ? json::parse(*text, nullptr, false) : json();
    return j.is_object() ? j : json::object();
  }

  Rig rig_;
};

TEST_F(LargeProfileE2ETest, ConnectAndTestAllTwoThousandNodesThroughThePage) {
  ASSERT_TRUE(rig_.StartSandbox());
  sandbox::LargeProfileOptions o;
  o.nodes = kNodes;
  o.servers = rig_.Sandbox().nodes();
  o.test_url = rig_.Sandbox().ConnectivityURL();
  const std::string profile = sandbox::LargeProfile(o);
  rig_.Sandbox().panel().fake().WithState([&](auto& s) { s.profile = profile; });
  ASSERT_TRUE(rig_.SeedSession());
  rig_.SetUsersOwnProxy();

  pid_t pid = rig_.Launch();
  ASSERT_TRUE(Rig::WaitFor([&] { return Summary().value("phase", "") == "ready"; })) << rig_.Stacks(pid);
  rig_.Eval("document.getElementById('connect-btn').click()");
  ASSERT_TRUE(Rig::WaitFor([&] { return Summary().value("conn", "") == "connected"; })) << rig_.LogText();

  // The selection group: the automatic group, then every node.
  rig_.Eval("document.getElementById('tab-nodes').click()");
  ASSERT_TRUE(Rig::WaitFor([&] { return Summary().value("nodes", 0) == kNodes + 1; })) << Summary().dump();
  json s = Summary();
  EXPECT_EQ(s.value("title", ""), fmt::format("节点选择 · {} 个节点", kNodes + 1));
  EXPECT_GT(s.value("rows", 0), 5);
  EXPECT_LT(s.value("rows", 0), 60) << "the list built rows that are not on screen";

  ASSERT_TRUE(Rig::WaitFor([&] {
    json t = Summary();
    return t.value("cooldown", 0) == 0 && !t.value("testing", false);
  }));
  rig_.Eval("document.getElementById('btn-test-all').click()");
  ASSERT_TRUE(Rig::WaitFor([&] {
    json t = Summary();
    return t.value("testing", false) || t.value("cooldown", 0) > 0;
  }, 10s));
  ASSERT_TRUE(Rig::WaitFor([&] { return !Summary().value("testing", false); }, 240s)) << Summary().dump();

  // Every node's result, as the page holds it once the last update is in:
  // live relays measured, the dead node's copies unusable.
  std::vector<std::string> dead;
  auto results = [&] {
    auto text = rig_.Ask(
        "JSON.stringify(state.group.nodes.map((n) => [n.name, n.delay_ms || 0, !!n.usable]))", 20s);
    json j = text ? json::parse(*text, nullptr, false) : json();
    return j.is_array() ? j : json::array();
  };
  auto all_in = [&](const json& list) {
    size_t done = 0;
    for (const auto& n : list) done += n[1].get<int64_t>() > 0 || !n[2].get<bool>();
    return list.size() == kNodes + 1 && done >= kNodes;
  };
  json list;
  // A guard against a hang, not a time limit: 2,000 tests four at a time take
  // 15 s in a debug build and well over 30 s in a sanitizer build.
  ASSERT_TRUE(Rig::WaitFor([&] { return all_in(list = results()); }, 180s)) << list.size();
  for (int i = 0; i < kNodes; ++i) {
    const json& n = list[static_cast<size_t>(i) + 1];
    ASSERT_EQ(n[0], sandbox::LargeProfileNodeName(i));
    bool live = !o.servers[static_cast<size_t>(i) % o.servers.size()].exit_address.empty();
    EXPECT_EQ(n[2].get<bool>(), live) << n.dump();
    if (live) {
      EXPECT_GT(n[1].get<int64_t>(), 0) << n.dump();
    }
  }

  // The rows on screen show those results, and the list is still windowed.
  auto shown = rig_.Ask(
      "[...document.querySelectorAll('#nodes-list .node')].slice(1, 6).map((r) =>"
      " r.querySelector('.node-name').textContent + '=' + r.querySelector('.delay').textContent).join('|')");
  ASSERT_TRUE(shown);
  std::string want;
  for (size_t i = 1; i <= 5; ++i) {
    const json& n = list[i];
    if (!want.empty()) want += '|';
    want += n[0].get<std::string>() + '=' + (n[2].get<bool>() ? std::to_string(n[1].get<int64_t>()) + " ms" : "超时");
  }
  EXPECT_EQ(*shown, want);
  EXPECT_LT(Summary().value("rows", 0), 60);

  rig_.Eval("document.getElementById('tab-home').click(); document.getElementById('connect-btn').click()");
  ASSERT_TRUE(Rig::WaitFor([&] { return Summary().value("conn", "") == "disconnected"; }));
  rig_.Eval("goQuit()");
  EXPECT_EQ(rig_.WaitExit(pid, 30s), 0);
  EXPECT_TRUE(Rig::WaitFor([&] { return rig_.Ours().empty(); }, 10s));
}

}  // namespace
}  // namespace velquora::e2e
