// Click-to-connected against the stand-in core, the sandbox's relay and
// IP-echo service, side by side with the floor: the same steps done by hand
// in the same run (core start-up, one system-proxy write, two exit-address
// probes). And the CPU the client spends in one connected minute with a
// 200-node profile (one usage poll a second and the state it publishes,
// serialised for the page), reported as a share of one core.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/app.h"
#include "app/real_deps.h"
#include "app/state.h"
#include "base/clock.h"
#include "bundle/bundle.h"
#include "core/api.h"
#include "core/supervisor.h"
#include "netcheck/prober.h"
#include "platform/known_folders.h"
#include "sandbox/echo_service.h"
#include "sandbox/relay.h"
#include "store/store.h"
#include "sysproxy/manager.h"

namespace velquora::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MemoryProxyStore : public platform::ProxySettingsStore {
 public:
  base::Result<platform::ProxySettings> Read() override { return s_; }
  base::Status Write(const platform::ProxySettings& s) override {
    s_ = s;
    return base::Ok();
  }
  base::Status Notify() override { return base::Ok(); }

 private:
  platform::ProxySettings s_;
};

std::string Profile(int nodes, int relay_port) {
  std::string out = "mixed-port: 7890\nmode: rule\nproxies:\n";
  std::string members;
  for (int i = 0; i < nodes; ++i) {
    out += fmt::format("  - name: \"节点 {:03} 1.5x\"\n    type: socks5\n    server: 127.0.0.1\n    port: {}\n",
                       i, relay_port);
    members += fmt::format("      - \"节点 {:03} 1.5x\"\n", i);
  }
  out += "proxy-groups:\n  - name: \"节点选择\"\n    type: select\n    proxies:\n" + members;
  out += "rules:\n  - MATCH,节点选择\n";
  return out;
}

// Everything of one client, wired as the process entry does.
struct Rig {
  explicit Rig(int nodes, base::Clock* clock = nullptr) {
    std::mt19937_64 rng(std::random_device{}());
    home = fs::temp_directory_path() / fmt::format("vq-app-bench-{:x}", rng());
    fs::create_directories(home);
    if (!bundle::Extract(home.string(), "bench")) std::abort();
    echo = std::move(*sandbox::EchoService::Start());
    sandbox::RelayOptions ro;
    ro.exit_address = "127.0.0.2";
    relay = std::move(*sandbox::Relay::Start(ro));
    store = std::make_shared<store::Store>((home / "data").string());
    (void)store->SaveSubscription(Profile(nodes, relay->port()), {1, "https://127.0.0.1/sub", 0});
    sup = std::make_shared<core::Supervisor>(core::SupervisorPaths{
        (home / platform::CoreExeName()).string(), home.string(), (home / "config.yaml").string(),
        (home / "geoip.metadb").string()});
    manager = std::shared_ptr<sysproxy::Manager>(sysproxy::Manager::NewWithStore(
        std::make_unique<MemoryProxyStore>(), (home / "sysproxy.json").string()));
    prober = std::make_shared<netcheck::Prober>(std::nullopt, echo->ProxyProviders());
    Deps d;
    d.Store = store;
    d.Core = AdaptSupervisor(sup);
    d.Control = AdaptController(std::make_shared<core::API>("http://127.0.0.1:1/generate_204"));
    d.Proxy = AdaptProxyManager(manager);
    d.Prober = AdaptProber(prober);
    d.Clock = clock;
    d.Configured = [] { return true; };
    d.BuildRelay = [] { return std::nullopt; };
    app = App::New(std::move(d));
    app->RefreshExitIP(*base::Context::Background());
  }
  ~Rig() {
    app->Disconnect();
    app->Close();
    app.reset();
    sup->Stop();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  fs::path home;
  std::unique_ptr<sandbox::EchoService> echo;
  std::unique_ptr<sandbox::Relay> relay;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<core::Supervisor> sup;
  std::shared_ptr<sysproxy::Manager> manager;
  std::shared_ptr<netcheck::Prober> prober;
  std::shared_ptr<App> app;
};

void BM_ClickToConnected(benchmark::State& st) {
  Rig rig(20);
  for (auto _ : st) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 50s);
    if (!rig.app->Connect(*ctx)) st.SkipWithError("connect failed");
    st.PauseTiming();
    rig.app->Disconnect();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_ClickToConnected)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_FloorByHand(benchmark::State& st) {
  Rig rig(20);
  auto profile = rig.store->LoadSubscription()->Content;
  for (auto _ : st) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 50s);
    if (!rig.sup->Start(*ctx, profile, {})) st.SkipWithError("start failed");
    if (!rig.manager->Enable(rig.sup->MixedPort())) st.SkipWithError("enable failed");
    if (!rig.prober->Probe(*ctx, 0)) st.SkipWithError("direct probe failed");
    if (!rig.prober->Probe(*ctx, rig.sup->MixedPort())) st.SkipWithError("probe failed");
    st.PauseTiming();
    (void)rig.manager->Disable();
    rig.sup->Stop();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_FloorByHand)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// One connected minute: 60 usage polls on the manual clock, each waited for,
// with a subscriber that serialises every published state as the page
// bridge does. The counter is the client's CPU as a share of one core over
// that minute.
void BM_ConnectedMinuteCpu(benchmark::State& st) {
  base::ManualClock clock;
  Rig rig(200, &clock);
  if (!rig.app->Connect(*base::Context::WithTimeout(base::Context::Background(), 50s, clock))) {
    st.SkipWithError("connect failed");
    return;
  }
  std::atomic<uint64_t> published{0};
  std::atomic<size_t> json{0};  // written on the watcher's task
  auto unsub = rig.app->Subscribe([&](State s) {
    json = ToJSON(s).size();
    published++;
  });
  double cpu = 0;
  int minutes = 0;
  for (auto _ : st) {
    double before = CpuSeconds();
    for (int i = 0; i < 60; ++i) {
      uint64_t seen = published;
      clock.Advance(1s);
      // The poll answers in well under a millisecond; give it up to 2 s.
      for (int w = 0; w < 2000 && published == seen; ++w) std::this_thread::sleep_for(1ms);
    }
    cpu += CpuSeconds() - before;
    minutes++;
  }
  unsub();
  st.counters["cpu_percent_of_one_core"] = 100.0 * cpu / (60.0 * minutes);
  st.counters["state_json_bytes"] = static_cast<double>(json.load());
}
BENCHMARK(BM_ConnectedMinuteCpu)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace velquora::app

BENCHMARK_MAIN();
