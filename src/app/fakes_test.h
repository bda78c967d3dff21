// Fakes of the five interfaces App drives, and a fixture that wires them to
// a real store in a temporary directory and a manual clock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_test_peer.h"
#include "app/watched_clock_test.h"
#include "base/clock.h"
#include "base/context.h"
#include "core/api.h"
#include "core/supervisor.h"
#include "netcheck/prober.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace velquora::app {

using namespace std::chrono_literals;

// Exit addresses the fake prober hands out.
inline constexpr const char* kDirectIP = "203.0.113.10";
// Differs from kDirectIP, so a test can tell from the exit address alone whether a probe went
// through the core: the default probe gives kDirectIP for port 0 and this one for any other port.
inline constexpr const char* kNodeIP = "198.51.100.7";

// A core that starts no process. Start counts the attempt, stores its options and then lets the
// start hook decide the outcome. The mutex covers log and last_opts; the counters and the running
// flag are atomics, so tests can read them while App works on another thread.
class FakeCore : public CoreRunner {
 public:
  std::mutex mu;
  // Runs in Start; its error fails the start. Default: succeeds at once.
  std::function<base::Status(const base::Context&)> start = [](const base::Context&) {
    return base::Ok();
  };
  std::vector<std::string> log;
  // Empty until the first Start. It is written before the start hook runs, so a hook can choose
  // its answer by the options of the very attempt it is deciding.
  std::optional<core::StartOptions> last_opts;
  // Both count calls, not successes: a start that fails and a Stop on an idle core are included.
  std::atomic<int> starts{0}, stops{0};
  std::atomic<bool> running{false};

  std::pair<int, std::string> Endpoint() override { return {9090, "secret"}; }
  int MixedPort() override { return 7890; }
  std::vector<std::string> RecentLog() override {
    std::lock_guard l(mu);
    return log;
  }
  bool Running() override { return running; }
  base::Status Start(const base::Context& ctx, std::string_view, const core::StartOptions& o) override {
    starts++;
    {
      std::lock_guard l(mu);
      last_opts = o;
    }
    // Called with mu released, so a hook may lock mu itself, or block for a while without holding
    // up RecentLog.
    auto s = start(ctx);
    // A failed start leaves the flag as it was; it does not reset it to false.
    if (s) running = true;
    return s;
  }
  void Stop() override {
    stops++;
    running = false;
  }
};

class FakeControl : public CoreControl {
 public:
  std::mutex mu;
  std::function<base::Result<core::Configs>(const base::Context&)> configs =
      [](const base::Context&) -> base::Result<core::Configs> { return core::Configs{}; };
  std::optional<core::Group> group;
  std::optional<base::Error> group_error;
  std::function<base::Status(std::string_view)> set_mode = [](std::string_view) { return base::Ok(); };
  // When set, used instead of set_mode.
  std::function<base::Status(const base::Context&, std::string_view)> set_mode_in;
  std::optional<base::Error> bind_error;
  std::function<base::Result<core::Connections>(const base::Context&)> connections =
      [](const base::Context&) -> base::Result<core::Connections> { return core::Connections{}; };
  std::function<std::optional<int64_t>(const base::Context&, std::string_view)> delay =
      [](const base::Context&, std::string_view) -> std::optional<int64_t> { return 42; };
  std::vector<std::string> modes, selects;
  std::atomic<int> endpoint_port{0};
  // Runs before each group answer is taken, outside the lock (to hold it).
  std::function<void()> on_group = [] {};
  std::atomic<int> group_reads{0};

  base::Status BindGlobalTo(const base::Context&, std::string_view) override {
    std::lock_guard l(mu);
    if (bind_error) return base::Fail(*bind_error);
    return base::Ok();
  }
  void Clear() override { endpoint_port = 0; }
  base::Result<core::Configs> Configs(const base::Context& ctx) override { return configs(ctx); }
  base::Result<core::Connections> Connections(const base::Context& ctx) override {
    return connections(ctx);
  }
  std::optional<int64_t> Delay(const base::Context& ctx, std::string_view node, base::Duration) override {
    return delay(ctx, node);
  }
  base::Result<std::optional<core::Group>> MainGroup(const base::Context&) override {
    group_reads++;
    on_group();
    std::lock_guard l(mu);
    if (group_error) return base::Fail(*group_error);
    return group;
  }
  base::Status Select(const base::Context&, std::string_view g, std::string_view node) override {
    std::lock_guard l(mu);
    selects.emplace_back(node);
    if (group) group->Now = node;
    return base::Ok();
  }
  void SetEndpoint(int port, const std::string&) override { endpoint_port = port; }
  base::Status SetMode(const base::Context& ctx, std::string_view mode) override {
    {
      std::lock_guard l(mu);
      modes.emplace_back(mode);
    }
    if (set_mode_in) return set_mode_in(ctx, mode);
    return set_mode(mode);
  }
};

class FakeProxy : public ProxySwitch {
 public:
  std::atomic<bool> active{false};
  // Read without a lock, so set it before starting a call that may reach Enable on another thread.
  std::optional<base::Error> enable_error;
  std::atomic<int> enabled_port{0};

  bool Active() override { return active; }
  base::Status Disable() override {
    active = false;
    return base::Ok();
  }
  base::Status Enable(int port) override {
    // A refused Enable returns before touching the other fields: active and enabled_port keep
    // their earlier values.
    if (enable_error) return base::Fail(*enable_error);
    enabled_port = port;
    active = true;
    return base::Ok();
  }
  base::Result<bool> RecoverStale() override { return false; }
};

class FakeProber : public IPProber {
 public:
  // Default: the direct address without a core, the node's through it.
  std::function<base::Result<netcheck::IPInfo>(const base::Context&, int)> probe =
      [](const base::Context&, int port) -> base::Result<netcheck::IPInfo> {
    if (port == 0) return netcheck::IPInfo{kDirectIP, "中国"};
    return netcheck::IPInfo{kNodeIP, "日本"};
  };
  std::atomic<int> through_core{0};
  base::Result<netcheck::IPInfo> Probe(const base::Context& ctx, int port) override {
    // Counted before the hook runs, so failed probes count too; direct probes on port 0 do not.
    if (port > 0) through_core++;
    return probe(ctx, port);
  }
};

class FakeResolver : public EndpointResolver {
 public:
  endpoint::Result result;
  endpoint::Result Resolve(const base::Context&) override { return result; }
};

// Builds a new value on each call, so a test can empty the fake's group and later put the same one
// back.
inline core::Group ThreeNodes() {
  return core::Group{"节点选择", "香港 01",
                     {{"自动选择", "URLTest", std::nullopt, true},
                      {"香港 01", "Shadowsocks", std::nullopt, true},
                      {"日本 02 2x", "Shadowsocks", std::nullopt, true}}};
}

// Everything a test of App needs, wired together; one per test or per case.
struct AppRig {
  // Fills deps but does not build App yet, which leaves a test free to change deps, the fakes or
  // the stored files first.
  AppRig() {
    store = std::make_shared<store::Store>(dir.str(), std::nullopt, clock);
    (void)store->SaveSubscription("proxies: []\n", {1, "https://127.0.0.1/sub", 0});
    control->group = ThreeNodes();
    Deps d;
    d.Store = store;
    d.Resolver = resolver;
    d.Core = core;
    d.Control = control;
    d.Proxy = proxy;
    d.Prober = prober;
    // A raw pointer into this rig, so App must not use its clock after the rig is gone, and a
    // copied rig would still point at the first one's clock.
    d.Clock = &watched;
    d.Configured = [] { return true; };
    // An empty answer, rather than an unset function, keeps relayConfig from falling back to the
    // relay built into the program.
    d.BuildRelay = [] { return std::nullopt; };
    deps = d;
  }

  // Creates App on the first call from deps as they are then, so changes to deps belong before it.
  // The check takes no lock: make the first call before starting threads that share the rig.
  std::shared_ptr<App>& app() {
    if (!app_) app_ = App::New(deps);
    return app_;
  }
  AppTestPeer peer() { return AppTestPeer(*app()); }

  // A context on the manual clock.
  base::ContextPtr Ctx(base::Duration limit = 50s) {
    // The limit is measured on the manual clock, so it runs out only if something advances that
    // clock, as Drive does. With Drive's default step, 50s is 500 steps.
    return base::Context::WithTimeout(base::Context::Background(), limit, clock);
  }

  // Runs fn on its own thread and moves the manual clock forward in small
  // steps until it returns: waits inside App (polls, retries, deadlines)
  // pass in manual time, never in real time.
  template <typename F>
  auto Drive(F fn, base::Duration step = 100ms) {
    // The async policy is required: a deferred task would start only in get(), wait_for would
    // never report ready, and the loop would not end.
    auto fut = std::async(std::launch::async, std::move(fn));
    // The real millisecond lets the worker run between steps. Work that takes 10 ms of real time
    // can therefore see up to about ten steps, or one second of manual time, pass.
    while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      clock.Advance(step);
    }
    return fut.get();
  }

  base::Status Connect(base::Duration limit = 50s) {
    auto ctx = Ctx(limit);
    // Capturing ctx by reference is sound because Drive returns only after the lambda has
    // finished.
    return Drive([&] { return app()->Connect(*ctx); });
  }

  // Connects with the manual clock moving only while App sleeps for `poll`
  // (between two checks of a retry loop), by one such sleep at a time: time
  // never passes while App does real work, however slowly a loaded machine
  // runs it, so how long the connect took in App's time is exact.
  base::Status ConnectAsleep(base::Duration poll, base::Duration limit = 50s) {
    auto ctx = Ctx(limit);
    auto fut = std::async(std::launch::async, [&] { return app()->Connect(*ctx); });
    // A fail-safe for a connect that waits on something else, not a
    // protocol wait: the context's own limit then ends it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (watched.Pending(poll) > 0) {
        clock.Advance(poll);
      } else if (std::chrono::steady_clock::now() > give_up) {
        clock.Advance(limit);
      }
    }
    return fut.get();
  }

  // The node list cached from an earlier session, saved and shown offline as
  // at start-up: a node can be chosen before any connect.
  void ShowCachedList(const store::NodeList& cached) {
    store->SaveNodeList(cached);
    peer().Mutate([&](State& s) {
      auto g = std::make_shared<GroupView>();
      g->Name = cached.Group;
      for (const auto& n : cached.Nodes) g->Nodes.push_back({n.Name, n.Type, 0, true});
      g->Offline = true;
      s.Group = g;
    });
  }

  // Connects and waits for the node list refresh that follows, so that it
  // cannot overwrite what the test does next.
  void ConnectAndWaitForNodes() {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(Connect());
    Drive([&] {
      for (;;) {
        // A null group or one marked Offline means the refresh has not arrived yet; only a group
        // from the running core ends the wait.
        auto g = app()->State().Group;
        if (g && !g->Offline) return;
        std::this_thread::yield();
      }
    });
  }

  // Everything a session took over is given back.
  void ExpectRolledBack() {
    EXPECT_FALSE(core->running);
    EXPECT_FALSE(proxy->active);
    EXPECT_EQ(control->endpoint_port, 0);
    State s = app()->State();
    EXPECT_EQ(s.Conn, ConnState::Disconnected);
    EXPECT_EQ(s.Session, nullptr);
    EXPECT_EQ(s.ConnProgress, "");
  }

  store::Settings Saved() {
    store::Settings s;
    store->ReadJSON(store::kSettingsFile, s);
    return s;
  }

  // Members are built in this order and destroyed in reverse: the directory and the clocks must
  // exist before the store and App that use them.
  testing::TempDir dir;
  base::ManualClock clock;
  WatchedClock watched{clock};  // App's clock
  std::shared_ptr<store::Store> store;
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  std::shared_ptr<FakeProxy> proxy = std::make_shared<FakeProxy>();
  std::shared_ptr<FakeProber> prober = std::make_shared<FakeProber>();
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  Deps deps;
  // Declared last, so the rig drops its App first, while the clocks, the store and the fakes are
  // still alive.
  std::shared_ptr<App> app_;
};

class AppFixture : public ::testing::Test, public AppRig {};

}  // namespace velquora::app
