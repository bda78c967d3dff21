// What a user waits for on App's side:
// - one publish of a connected session's state (the once-a-second usage
//   update): a Mutate that replaces the session view, with one subscriber
//   that writes the text the bridge pushes to the page, and the pieces on
//   their own; the "full" variant fills every part of the state the page
//   reads (see BM_PublishFullState);
// - the client's own cost of testing every node (200 / 2,000 / 10,000) with a
//   core that answers at once: what stands between the core's answers and
//   the page, 4 tests at a time.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/account_rules.h"
#include "app/app.h"
#include "app/app_test_peer.h"
#include "app/state.h"
#include "base/clock.h"
#include "core/api.h"
#include "ui/bridge.h"

namespace velquora::app {
namespace {

std::shared_ptr<const GroupView> BigGroup(int nodes) {
  auto g = std::make_shared<GroupView>();
  g->Name = "节点选择";
  g->Now = "自动选择";
  g->Nodes.push_back({"自动选择", "URLTest", 120, true});
  for (int i = 1; i < nodes; ++i) {
    g->Nodes.push_back({"香港 " + std::to_string(i) + " | 1.5x 专线", "Shadowsocks", 40 + i % 300,
                        i % 17 != 0});
  }
  return g;
}

State ConnectedState() {
  State s;
  s.Phase = Phase::Ready;
  s.Conn = ConnState::Connected;
  s.Account = std::make_shared<AccountView>(AccountView{"user@example.com", 12345, false, true});
  s.Subscription = std::make_shared<SubscriptionView>(
      SubscriptionView{3, "标准版", 1 << 30, 5LL << 30, 100LL << 30, 1800000000, 1700000000});
  s.ExitIP = "203.0.113.7 · 香港";
  s.Group = BigGroup(200);
  s.Notice = "春节期间客服响应可能较慢";
  s.RemoteDNSReady = true;
  s.RemoteDNSRelay = "127.0.0.1:1080";
  s.Session = std::make_shared<SessionView>(
      SessionView{1700000000, 1000, 2000, 2500, 3750, "香港 1 | 1.5x 专线", 1.5});
  return s;
}

// Publishes `change` (given the round's number, from 1) over `initial`
// round after round, the subscriber writing the pushed text with `text`;
// counts the last text's size.
template <typename Change, typename Text>
void PublishChanges(benchmark::State& st, const State& initial, Change change, Text text) {
  auto app = App::New({});
  AppTestPeer peer(*app);
  peer.Mutate([&](State& s) { s = initial; });
  size_t bytes = 0;
  auto unsubscribe = app->Subscribe([&](State s) { bytes = text(s).size(); });
  int64_t round = 0;
  for (auto _ : st) {
    ++round;
    peer.Mutate([&](State& s) { change(s, round); });
    benchmark::DoNotOptimize(bytes);
  }
  st.counters["json_bytes"] = static_cast<double>(bytes);
  unsubscribe();
}

// The once-a-second session update: the connection's counters move on.
void SessionUpdate(State& s, int64_t round) {
  auto session = std::make_shared<SessionView>(*s.Session);
  session->UploadBytes = 1024 * round;
  session->DownloadBytes = 2 * 1024 * round;
  s.Session = std::move(session);
}

std::string WholeState(const State& s) { return ToJSON(s); }

void BM_MutateAndSerialise(benchmark::State& st) {
  PublishChanges(st, ConnectedState(), SessionUpdate, WholeState);
}
BENCHMARK(BM_MutateAndSerialise);

void BM_SerialiseOnly(benchmark::State& st) {
  State s = ConnectedState();
  for (auto _ : st) benchmark::DoNotOptimize(ToJSON(s));
}
BENCHMARK(BM_SerialiseOnly);

void BM_CopyState(benchmark::State& st) {
  State s = ConnectedState();
  for (auto _ : st) {
    State copy = s;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyState);

// The account side of a full state: update notice, blocked access with its
// prompt, pending order, tip, purchase message and degraded notice.
void FillAccountParts(State& s) {
  s.UpdateAvailable = std::make_shared<UpdateView>(
      UpdateView{"0.7.0", "https://example.invalid/velquora-0.7.0.exe", true,
                 "修复了若干问题，提升了连接稳定性。请尽快更新。"});
  s.Access = Access::Exhausted;
  s.AccessPrompt = 3;
  s.PendingOrder = std::make_shared<PendingOrderView>(
      PendingOrderView{"2026000000000000000042", "高级版 · 不限设备", "年付", 29900, 2, 1700000000});
  s.TipSeq = 7;
  s.Tip = "已切换到 香港 1 | 1.5x 专线";
  s.PurchaseSeq = 2;
  s.PurchaseMessage = "支付成功，套餐正在开通，稍后自动生效";
  s.Degraded = "当前使用的是上次缓存的节点配置，可在「我的」里刷新重试";
}

// Every part of the state filled: the connected session of ConnectedState
// (account, subscription, exit address, 200-node group, remote DNS, session
// counters) plus a pending order, an update notice, blocked access with its
// prompt, a tip, a purchase message, a degraded notice, a verification
// warning and a single-node test running with the cool-down counting. The
// change is the once-a-second session update; the subscriber writes the text
// the bridge pushes (the group named by its revision, as the page gets it).
// BM_PublishFullStateWholeGroup writes the group into every push, as the page
// was sent it before.
State FullState() {
  State s = ConnectedState();
  FillAccountParts(s);
  s.VerifyFailures = 2;
  s.VerifyAlert = true;
  s.TestingNodes = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"香港 7 | 1.5x 专线"});
  s.TestCooldown = 6;
  s.RemoteDNS = true;
  s.RemoteDNSDelayMs = 38;
  return s;
}

void PublishFull(benchmark::State& st, bool whole_group) {
  PublishChanges(st, FullState(), SessionUpdate, [whole_group](const State& s) {
    return whole_group ? ToJSON(s) : ui::StateText(s, 1);
  });
}
void BM_PublishFullState(benchmark::State& st) { PublishFull(st, false); }
BENCHMARK(BM_PublishFullState);
void BM_PublishFullStateWholeGroup(benchmark::State& st) { PublishFull(st, true); }
BENCHMARK(BM_PublishFullStateWholeGroup);

// A core whose delay tests answer at once; nothing else is asked of it.
class InstantControl : public CoreControl {
 public:
  base::Status BindGlobalTo(const base::Context&, std::string_view) override { return base::Ok(); }
  void Clear() override {}
  base::Result<core::Configs> Configs(const base::Context&) override { return core::Configs{}; }
  base::Result<core::Connections> Connections(const base::Context&) override { return core::Connections{}; }
  std::optional<int64_t> Delay(const base::Context&, std::string_view node, base::Duration) override {
    return 30 + static_cast<int64_t>(node.size());
  }
  base::Result<std::optional<core::Group>> MainGroup(const base::Context&) override { return std::nullopt; }
  base::Status Select(const base::Context&, std::string_view, std::string_view) override { return base::Ok(); }
  void SetEndpoint(int, const std::string&) override {}
  base::Status SetMode(const base::Context&, std::string_view) override { return base::Ok(); }
};

// Test-all through App's public API, with the page's subscriber (a relay
// that only notes a change, as the bridge's does). Between runs the clock
// moves past the cool-down.
void BM_TestAllNodes(benchmark::State& st) {
  base::ManualClock clock;
  Deps deps;
  deps.Control = std::make_shared<InstantControl>();
  deps.Clock = &clock;
  auto app = App::New(std::move(deps));
  AppTestPeer peer(*app);
  State initial = ConnectedState();
  initial.Group = BigGroup(static_cast<int>(st.range(0)));
  peer.Mutate([&](State& s) { s = initial; });
  std::atomic<uint64_t> notes{0};
  auto unsubscribe = app->Subscribe([&](State) { notes.fetch_add(1, std::memory_order_relaxed); });
  auto ctx = base::Context::Background();
  for (auto _ : st) {
    auto done = app->TestAllNodes(*ctx);
    st.PauseTiming();
    if (!done) st.SkipWithError(done.error().text().c_str());
    // Past the cool-down; its ticker may start after the first move.
    clock.Advance(std::chrono::seconds(11));
    for (int i = 0; i < 100 && app->State().TestCooldown != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      clock.Advance(std::chrono::seconds(1));
    }
    peer.Mutate([&](State& s) { s.Group = initial.Group; });
    st.ResumeTiming();
  }
  st.counters["nodes"] = static_cast<double>(st.range(0));
  unsubscribe();
}
BENCHMARK(BM_TestAllNodes)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The account side alone, as BM_PublishFullState without the connection:
// the change the order watch and the usage refresh make, new subscription
// figures with the access derived from them.
void BM_MutateAndSerialiseFullAccount(benchmark::State& st) {
  State initial = ConnectedState();
  FillAccountParts(initial);
  auto usage_refresh = [](State& s, int64_t round) {
    auto sub = std::make_shared<SubscriptionView>(*s.Subscription);
    sub->DownloadBytes = round << 20;
    s.Subscription = std::move(sub);
    s.Access = Access::Exhausted;
  };
  PublishChanges(st, initial, usage_refresh, WholeState);
}
BENCHMARK(BM_MutateAndSerialiseFullAccount);

// A shop view's descriptions: ten plans' HTML turned into lines, as LoadShop
// does for every plan it shows.
void BM_ShopDescriptions(benchmark::State& st) {
  const std::string html =
      "<h3>高级版</h3><p>适合<strong>**重度**</strong>使用的用户&nbsp;&amp;&nbsp;团队</p>"
      "<ul><li>每月 500 GB 流量</li><li>不限设备数量</li><li>专线节点 &#8226; 低延迟</li></ul>"
      "<p>购买后立即生效<br/>如有问题请联系客服</p>";
  for (auto _ : st) {
    for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(HTMLToText(html));
  }
}
BENCHMARK(BM_ShopDescriptions);

}  // namespace
}  // namespace velquora::app

BENCHMARK_MAIN();
