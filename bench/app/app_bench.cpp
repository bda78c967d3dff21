// Cost of one publish of a connected session's state: a mutate that replaces
// the session view, with one subscriber that serialises the snapshot for the
// page (what the script bridge does), and the pieces on their own.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "app/account_rules.h"
#include "app/app.h"
#include "app/app_test_peer.h"
#include "app/state.h"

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

void BM_MutateAndSerialise(benchmark::State& st) {
  auto app = App::New({});
  AppTestPeer peer(*app);
  State initial = ConnectedState();
  peer.mutate([&](State& s) { s = initial; });
  size_t bytes = 0;
  auto unsubscribe = app->Subscribe([&](State s) { bytes = ToJSON(s).size(); });
  int64_t up = 0;
  for (auto _ : st) {
    up += 1024;
    peer.mutate([&](State& s) {
      auto session = std::make_shared<SessionView>(*s.Session);
      session->UploadBytes = up;
      session->DownloadBytes = 2 * up;
      s.Session = std::move(session);
    });
    benchmark::DoNotOptimize(bytes);
  }
  st.counters["json_bytes"] = static_cast<double>(bytes);
  unsubscribe();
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

// The same publish with the account side filled in as fully as the page can
// see it: pending order, update notice, blocked access with its prompt, a
// purchase message and a degraded notice. The change is the one the order
// watch and the usage refresh make: new subscription figures with the access
// derived from them.
void BM_MutateAndSerialiseFullAccount(benchmark::State& st) {
  auto app = App::New({});
  AppTestPeer peer(*app);
  State initial = ConnectedState();
  initial.UpdateAvailable = std::make_shared<UpdateView>(
      UpdateView{"0.7.0", "https://example.invalid/velquora-0.7.0.exe", true,
                 "修复了若干问题，提升了连接稳定性。请尽快更新。"});
  initial.Access = Access::Exhausted;
  initial.AccessPrompt = 3;
  initial.PendingOrder = std::make_shared<PendingOrderView>(
      PendingOrderView{"2026000000000000000042", "高级版 · 不限设备", "年付", 29900, 2, 1700000000});
  initial.TipSeq = 7;
  initial.Tip = "已切换到 香港 1 | 1.5x 专线";
  initial.PurchaseSeq = 2;
  initial.PurchaseMessage = "支付成功，套餐正在开通，稍后自动生效";
  initial.Degraded = "当前使用的是上次缓存的节点配置，可在「我的」里刷新重试";
  peer.mutate([&](State& s) { s = initial; });
  size_t bytes = 0;
  auto unsubscribe = app->Subscribe([&](State s) { bytes = ToJSON(s).size(); });
  int64_t down = 0;
  for (auto _ : st) {
    down += 1 << 20;
    peer.mutate([&](State& s) {
      auto sub = std::make_shared<SubscriptionView>(*s.Subscription);
      sub->DownloadBytes = down;
      s.Subscription = std::move(sub);
      s.Access = Access::Exhausted;
    });
    benchmark::DoNotOptimize(bytes);
  }
  st.counters["json_bytes"] = static_cast<double>(bytes);
  unsubscribe();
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
    for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(htmlToText(html));
  }
}
BENCHMARK(BM_ShopDescriptions);

}  // namespace
}  // namespace velquora::app

BENCHMARK_MAIN();
