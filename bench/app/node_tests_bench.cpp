// What the client itself spends when the user presses "test all" and when
// the node list is refreshed from the core, for a subscription of 200
// (usual), 2,000 and 10,000 nodes (large). The core answers every delay
// test at once and the list in memory, so what is measured is the client's
// own work: handing out the tests four at a time, applying each answer to
// the published list, and merging a fresh list with what tests measured.
// The page's serialisation of each published state is not part of it (one
// subscriber only counts the snapshots).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <string>

#include <benchmark/benchmark.h>

#include "app/app.h"
#include "app/app_test_peer.h"
#include "base/clock.h"
#include "core/api.h"
#include "core/supervisor.h"
#include "netcheck/prober.h"
#include "store/store.h"

namespace velquora::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

core::Group ManyNodes(int n) {
  core::Group g{"节点选择", "自动选择", {}};
  g.Nodes.reserve(n);
  g.Nodes.push_back({"自动选择", "URLTest", std::nullopt, true});
  for (int i = 1; i < n; ++i) {
    g.Nodes.push_back({"香港 " + std::to_string(i) + " | 1.5x 专线", "Shadowsocks", std::nullopt, true});
  }
  return g;
}

class InstantCore : public CoreRunner {
 public:
  std::pair<int, std::string> Endpoint() override { return {9090, "secret"}; }
  int MixedPort() override { return 7890; }
  std::vector<std::string> RecentLog() override { return {}; }
  bool Running() override { return running; }
  base::Status Start(const base::Context&, std::string_view, const core::StartOptions&) override {
    running = true;
    return base::Ok();
  }
  void Stop() override { running = false; }
  std::atomic<bool> running{false};
};

// A controller whose every answer is immediate.
class InstantControl : public CoreControl {
 public:
  explicit InstantControl(int nodes) : group_(ManyNodes(nodes)) {}
  base::Status BindGlobalTo(const base::Context&, std::string_view) override { return base::Ok(); }
  void Clear() override {}
  base::Result<core::Configs> Configs(const base::Context&) override { return core::Configs{}; }
  base::Result<core::Connections> Connections(const base::Context&) override {
    return core::Connections{};
  }
  std::optional<int64_t> Delay(const base::Context&, std::string_view node, base::Duration) override {
    return 20 + int64_t(node.size() % 200);
  }
  base::Result<std::optional<core::Group>> MainGroup(const base::Context&) override {
    return std::optional<core::Group>(group_);
  }
  base::Status Select(const base::Context&, std::string_view, std::string_view) override {
    return base::Ok();
  }
  void SetEndpoint(int, const std::string&) override {}
  base::Status SetMode(const base::Context&, std::string_view) override { return base::Ok(); }

 private:
  core::Group group_;
};

class InstantProxy : public ProxySwitch {
 public:
  bool Active() override { return active; }
  base::Status Disable() override {
    active = false;
    return base::Ok();
  }
  base::Status Enable(int) override {
    active = true;
    return base::Ok();
  }
  base::Result<bool> RecoverStale() override { return false; }
  std::atomic<bool> active{false};
};

class InstantProber : public IPProber {
 public:
  base::Result<netcheck::IPInfo> Probe(const base::Context&, int port) override {
    return netcheck::IPInfo{port == 0 ? "203.0.113.10" : "198.51.100.7", "日本"};
  }
};

class NoResolver : public EndpointResolver {
 public:
  endpoint::Result Resolve(const base::Context&) override { return {}; }
};

// A connected App over the instant fakes, on a manual clock so the
// cool-down after each test of all nodes can be skipped.
struct Rig {
  explicit Rig(int nodes) {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("vq-node-bench-" + std::to_string(rd()));
    fs::create_directories(dir);
    store = std::make_shared<store::Store>(dir.string(), std::nullopt, clock);
    (void)store->SaveSubscription("proxies: []\n", {1, "https://127.0.0.1/sub", 0});
    Deps d;
    d.Store = store;
    d.Resolver = std::make_shared<NoResolver>();
    d.Core = std::make_shared<InstantCore>();
    d.Control = std::make_shared<InstantControl>(nodes);
    d.Proxy = std::make_shared<InstantProxy>();
    d.Prober = std::make_shared<InstantProber>();
    d.Clock = &clock;
    d.Configured = [] { return true; };
    d.BuildRelay = [] { return std::nullopt; };
    app = App::New(d);
    unsubscribe = app->Subscribe([this](State) { published++; });
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s, clock);
    if (!app->Connect(*ctx)) std::abort();
    // The list the connect's own refresh publishes.
    while (!app->State().Group || app->State().Group->Offline) std::this_thread::yield();
  }
  ~Rig() {
    unsubscribe();
    app->Disconnect();
    app->Close();
    app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  base::ManualClock clock;
  fs::path dir;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<App> app;
  std::function<void()> unsubscribe;
  std::atomic<uint64_t> published{0};
};

void BM_TestAllNodes(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 600s, rig.clock);
    if (!rig.app->TestAllNodes(*ctx)) std::abort();
    state.PauseTiming();
    rig.clock.Advance(11s);  // past the cool-down
    state.ResumeTiming();
  }
  state.counters["published"] =
      benchmark::Counter(double(rig.published), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TestAllNodes)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefreshNodesAfterTests(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 600s, rig.clock);
  if (!rig.app->TestAllNodes(*ctx)) std::abort();
  for (auto _ : state) {
    if (!rig.app->RefreshNodes(*ctx)) std::abort();
  }
}
BENCHMARK(BM_RefreshNodesAfterTests)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velquora::app

BENCHMARK_MAIN();
