// The App integration fixture: App over the real supervisor running the
// stand-in core (directly, or through the host started by an unelevated
// launcher for the virtual adapter), the system proxy manager over a memory
// store, the exit-address prober against the sandbox's IP-echo service, and
// sandbox relays as nodes that leave from their own loopback addresses.
//
// After every test the user's proxy settings are as they were and no core
// runs.
#pragma once

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/real_deps.h"
#include "app/watched_clock_test.h"
#include "base/clock.h"
#include "bundle/bundle.h"
#include "core/api.h"
#include "core/supervisor.h"
#include "netcheck/prober.h"
#include "platform/elevation.h"
#include "platform/known_folders.h"
#include "sandbox/echo_service.h"
#include "sandbox/listener.h"
#include "sandbox/relay.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "sysproxy/manager.h"

namespace velquora::app {

using namespace std::chrono_literals;

// The user's own proxy settings, kept in memory; shared so the test can look
// at them after the manager has taken its store.
class MemoryProxyStore : public platform::ProxySettingsStore {
 public:
  explicit MemoryProxyStore(std::shared_ptr<platform::ProxySettings> s) : s_(std::move(s)) {}
  base::Result<platform::ProxySettings> Read() override { return *s_; }
  base::Status Write(const platform::ProxySettings& s) override {
    *s_ = s;
    return base::Ok();
  }
  base::Status Notify() override { return base::Ok(); }

 private:
  std::shared_ptr<platform::ProxySettings> s_;
};

inline const platform::ProxySettings kUsersOwn{true, "10.0.0.1:3128", "intranet.local"};

// App's pauses between polls, as WatchedClock tells them apart.
inline constexpr base::Duration kAdapterPoll = 300ms;
inline constexpr base::Duration kCheckRetry = 1s;

// Runs the core host as an ordinary child, or answers as a user who
// dismissed the administrator prompt.
class TestElevator : public platform::Elevator {
 public:
  base::Result<std::unique_ptr<platform::ElevatedProcess>> Launch(
      const base::Context& ctx, const std::string& exe, const std::vector<std::string>& args,
      std::string_view ready_line) override {
    if (refuse) return base::Fail(platform::ErrElevationCanceled());
    return inner_->Launch(ctx, exe, args, ready_line);
  }
  std::atomic<bool> refuse{false};

 private:
  std::unique_ptr<platform::Elevator> inner_ = platform::NewUnelevatedLauncher();
};

// The real controller client, except that when `redirect_to` is set every
// request goes to that port instead of the core's (a controller that answers
// 500 or never answers).
class RedirectableControl : public CoreControl {
 public:
  explicit RedirectableControl(std::shared_ptr<CoreControl> inner) : inner_(std::move(inner)) {}
  base::Status BindGlobalTo(const base::Context& ctx, std::string_view group) override {
    return inner_->BindGlobalTo(ctx, group);
  }
  void Clear() override { inner_->Clear(); }
  base::Result<core::Configs> Configs(const base::Context& ctx) override { return inner_->Configs(ctx); }
  base::Result<core::Connections> Connections(const base::Context& ctx) override {
    return inner_->Connections(ctx);
  }
  std::optional<int64_t> Delay(const base::Context& ctx, std::string_view node,
                               base::Duration timeout) override {
    return inner_->Delay(ctx, node, timeout);
  }
  base::Result<std::optional<core::Group>> MainGroup(const base::Context& ctx) override {
    return inner_->MainGroup(ctx);
  }
  base::Status Select(const base::Context& ctx, std::string_view group, std::string_view node) override {
    return inner_->Select(ctx, group, node);
  }
  void SetEndpoint(int port, const std::string& secret) override {
    int to = redirect_to.load();
    inner_->SetEndpoint(to ? to : port, secret);
  }
  base::Status SetMode(const base::Context& ctx, std::string_view mode) override {
    return inner_->SetMode(ctx, mode);
  }
  std::atomic<int> redirect_to{0};

 private:
  std::shared_ptr<CoreControl> inner_;
};

// A loopback HTTP server with one canned answer. It reads each request's
// head, then answers, or holds the connection open without answering. With
// `gather`, each answer waits until that many requests are held at once (or
// `hold_ms` has passed), and 200 ms more, so that requests the client runs
// together are seen together; the most held at once is counted.
class CannedServer {
 public:
  struct Options {
    std::string answer;  // raw bytes, status line included
    bool never = false;  // never answers; the connection stays open
    int gather = 0;
    int hold_ms = 0;
  };
  static std::unique_ptr<CannedServer> Start(Options o) {
    std::unique_ptr<CannedServer> s(new CannedServer(std::move(o)));
    auto l = sandbox::Listener::Start("127.0.0.1", 0, [raw = s.get()](sandbox::Fd conn, const std::string&) {
      raw->Serve(std::move(conn));
    });
    if (!l) return nullptr;
    s->listener_ = std::move(*l);
    return s;
  }
  ~CannedServer() { listener_->Stop(); }
  uint16_t port() const { return listener_->port(); }
  std::string URL(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port(), path); }
  int MaxInFlight() {
    std::lock_guard lock(mu_);
    return max_;
  }
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  explicit CannedServer(Options o) : o_(std::move(o)) {}
  void Serve(sandbox::Fd conn) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!sandbox::WaitReadable(conn.get(), listener_->stop_fd(), 10000)) return;
      ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::unique_lock lock(mu_);
      requests_++;
      max_ = std::max(max_, ++in_flight_);
      cv_.notify_all();
      if (o_.gather > 0) {
        cv_.wait_for(lock, std::chrono::milliseconds(o_.hold_ms), [&] { return in_flight_ >= o_.gather; });
        // A little longer, so that a request beyond the expected ones would
        // arrive while these are still held.
        cv_.wait_for(lock, std::chrono::milliseconds(200), [] { return false; });
      }
    }
    // Until the client gives up or the server stops.
    if (o_.never) sandbox::WaitReadable(conn.get(), listener_->stop_fd());
    {
      // Counted out before the answer leaves, so that a request the client
      // sends only after this answer can never be counted together with it.
      std::lock_guard lock(mu_);
      in_flight_--;
    }
    if (!o_.never) sandbox::WriteAll(conn.get(), o_.answer.data(), o_.answer.size());
  }

  Options o_;
  std::unique_ptr<sandbox::Listener> listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  int in_flight_ = 0;
  int max_ = 0;
  int requests_ = 0;
};

class AppIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bundle::Extract(home_.str(), "test"));
    auto echo = sandbox::EchoService::Start();
    ASSERT_TRUE(echo);
    echo_ = std::move(*echo);
    fast_ = StartRelay("127.0.0.2");
    bypass_ = StartRelay("127.0.0.1");  // leaves from where the direct path does
    ASSERT_TRUE(fast_ && bypass_);
    providers_ = echo_->ProxyProviders();

    store_ = std::make_shared<store::Store>((home_ / "data").string(), std::nullopt, clock_);
    (void)store_->SaveSubscription(Profile(), {1, "https://127.0.0.1/sub", 0});

    *user_settings_ = kUsersOwn;
    core::SupervisorOptions opts;
    opts.elevator = elevator_;
    opts.host_exe = VQ_CORE_HELPER;
    sup_ = std::make_shared<core::Supervisor>(
        core::SupervisorPaths{core_exe_, home_.str(), (home_ / "config.yaml").string(),
                              (home_ / "geoip.metadb").string()},
        std::nullopt, opts);
    Build();
    // The direct address, as start-up would record it.
    app_->RefreshExitIP(*Ctx());
    ASSERT_EQ(app_->State().ExitIP, Shown("127.0.0.1"));
  }

  void TearDown() override {
    CloseApp();
    // Whatever happened, the user's settings are back and no core runs.
    EXPECT_EQ(*user_settings_, kUsersOwn);
    EXPECT_FALSE(sup_->Running());
  }

  // A new App over the same supervisor, store and proxy settings, with the
  // fixture's providers, relay and delay-test address as they are now.
  void Build() {
    CloseApp();
    Deps d;
    d.Store = store_;
    d.Core = AdaptSupervisor(sup_);
    control_ = std::make_shared<RedirectableControl>(
        AdaptController(std::make_shared<core::API>(delay_url_)));
    d.Control = control_;
    d.Proxy = AdaptProxyManager(std::shared_ptr<sysproxy::Manager>(sysproxy::Manager::NewWithStore(
        std::make_unique<MemoryProxyStore>(user_settings_), (home_ / "sysproxy.json").string())));
    d.Prober = AdaptProber(std::make_shared<netcheck::Prober>(std::nullopt, providers_));
    d.Clock = &watched_;
    d.Configured = [] { return true; };
    d.BuildRelay = [relay = relay_] { return relay; };
    app_ = App::New(std::move(d));
  }

  void CloseApp() {
    if (!app_) return;
    app_->Disconnect();
    app_->Close();
    app_.reset();
  }

  static std::unique_ptr<sandbox::Relay> StartRelay(const std::string& exit, std::string user = "",
                                                    std::string password = "") {
    sandbox::RelayOptions o;
    o.exit_address = exit;
    o.user = std::move(user);
    o.password = std::move(password);
    auto r = sandbox::Relay::Start(o);
    return r ? std::move(*r) : nullptr;
  }

  std::string Profile() {
    return fmt::format(R"(mixed-port: 7890
mode: rule
proxies:
  - name: "香港 01 2x"
    type: socks5
    server: 127.0.0.1
    port: {}
  - name: "绕行节点"
    type: socks5
    server: 127.0.0.1
    port: {}
  - name: "失效节点"
    type: socks5
    server: 127.0.0.1
    port: 1
proxy-groups:
  - name: "节点选择"
    type: select
    proxies:
      - "香港 01 2x"
      - "绕行节点"
      - "失效节点"
rules:
  - MATCH,节点选择
)",
                       fast_->port(), bypass_->port());
  }

  static std::string Shown(const std::string& loopback) {
    auto id = sandbox::IdentityFor(loopback);
    return netcheck::IPInfo{id.ip, id.chinese}.Display();
  }

  base::ContextPtr Ctx(base::Duration limit = 50s) {
    return base::Context::WithTimeout(base::Context::Background(), limit, clock_);
  }

  // Waits in real time (bounded) until cond holds, moving the manual clock by
  // `step` each round so App's polls and retries come due.
  template <typename Cond>
  bool Until(Cond cond, base::Duration step = 0s) {
    for (int i = 0; i < 3000; ++i) {
      if (cond()) return true;
      if (step > 0s) clock_.Advance(step);
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  }

  // Runs an operation on its own thread and returns its result. Once
  // `ready` holds (the operation has got to the part that waits on the
  // clock), the manual clock moves by `step` every few milliseconds; before
  // that it stands, so that real-time work (a core starting) is not cut
  // short by a deadline on the manual clock.
  template <typename F>
  auto Drive(F fn, base::Duration step = 0s, const std::function<bool()>& ready = nullptr) {
    auto fut = std::async(std::launch::async, std::move(fn));
    auto finished = [&] { return fut.wait_for(0s) == std::future_status::ready; };
    if (ready) {
      EXPECT_TRUE(Until([&] { return finished() || ready(); }));
    }
    EXPECT_TRUE(Until(finished, step));
    return fut.get();
  }

  // Waits in real time (bounded) until cond holds, moving the manual clock by
  // `poll` each time App sleeps between polls of that length, and only then:
  // time never passes while App does real work (a core starting, a request
  // in flight), however slowly a sanitizer makes that run. `pace` is the
  // real time between two looks, for a wait on something that takes real
  // time elsewhere (an adapter coming up in another process).
  template <typename Cond>
  bool UntilAsleep(Cond cond, base::Duration poll, std::chrono::milliseconds pace = 1ms) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < limit) {
      if (cond()) return true;
      if (watched_.Pending(poll) > 0) clock_.Advance(poll);
      std::this_thread::sleep_for(pace);
    }
    return cond();
  }

  // Runs an operation on its own thread and returns its result, moving the
  // manual clock as UntilAsleep does.
  template <typename F>
  auto DriveAsleep(F fn, base::Duration poll, std::chrono::milliseconds pace = 1ms) {
    auto fut = std::async(std::launch::async, std::move(fn));
    EXPECT_TRUE(
        UntilAsleep([&] { return fut.wait_for(0s) == std::future_status::ready; }, poll, pace));
    return fut.get();
  }

  void Remember(const std::string& node) {
    store_->UpdateSettings([&](store::Settings& s) { s.Node = node; });
  }

  store::Settings Saved() {
    store::Settings s;
    store_->ReadJSON(store::kSettingsFile, s);
    return s;
  }

  testing::TempDir home_;
  std::string core_exe_ = (home_ / platform::CoreExeName()).string();
  base::ManualClock clock_;
  WatchedClock watched_{clock_};  // App's clock
  std::unique_ptr<sandbox::EchoService> echo_;
  std::unique_ptr<sandbox::Relay> fast_, bypass_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<platform::ProxySettings> user_settings_ = std::make_shared<platform::ProxySettings>();
  std::shared_ptr<TestElevator> elevator_ = std::make_shared<TestElevator>();
  std::shared_ptr<core::Supervisor> sup_;
  // What Build hands the next App.
  std::vector<netcheck::Provider> providers_;
  std::optional<buildinfo::DNSRelayInfo> relay_;
  std::string delay_url_ = "http://127.0.0.1:1/generate_204";
  std::shared_ptr<RedirectableControl> control_;
  std::shared_ptr<App> app_;
};

}  // namespace velquora::app
