// The page's functions reach the real App through the adapter: each call
// below goes page -> bridge -> adapter -> App and is checked by what App
// did (its state as the page receives it, the store, the promise's value).
#include "main/app_port_adapter.h"

#include <memory>

#include <gtest/gtest.h>

#include "app/real_deps.h"
#include "core/api.h"
#include "core/supervisor.h"
#include "netcheck/prober.h"
#include "platform/known_folders.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "sysproxy/manager.h"
#include "ui/bridge.h"
#include "ui/testhelper/fakes.h"

namespace velquora::main {
namespace {

// Keeps the tests away from the desktop's real proxy settings. It remembers nothing: Write reports
// success and drops the value, and Read returns default settings each time, so a test that needs
// to read back what it wrote must add storage here.
class MemoryProxyStore : public platform::ProxySettingsStore {
 public:
  base::Result<platform::ProxySettings> Read() override { return platform::ProxySettings{}; }
  base::Status Write(const platform::ProxySettings&) override { return base::Ok(); }
  base::Status Notify() override { return base::Ok(); }
};

// Builds a real App with the adapter and bridge over it, and only the window and the proxy
// settings store replaced. Resolver and NewPanel, which BuildDeps fills in, stay unset, so a new
// case whose path through App uses them must supply them first.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<store::Store>((dir_ / "data").string());
    sup_ = std::make_shared<core::Supervisor>(core::SupervisorPaths{
        (dir_ / platform::CoreExeName()).string(), dir_.str(), (dir_ / "config.yaml").string(),
        (dir_ / "geoip.metadb").string()});
    app::Deps d;
    d.Store = store_;
    d.Core = app::AdaptSupervisor(sup_);
    // BuildDeps passes the connectivity check URL in this place; a loopback address keeps the
    // tests off the outside network.
    d.Control = app::AdaptController(std::make_shared<core::API>("http://127.0.0.1:1/"));
    d.Proxy = app::AdaptProxyManager(std::shared_ptr<sysproxy::Manager>(
        sysproxy::Manager::NewWithStore(std::make_unique<MemoryProxyStore>(),
                                        (dir_ / "sysproxy.json").string())));
    d.Prober = app::AdaptProber(std::make_shared<netcheck::Prober>());
    d.Configured = [] { return true; };
    d.BuildRelay = [] { return std::nullopt; };
    app_ = app::App::New(std::move(d));
    port_ = std::make_unique<AppPortAdapter>(app_);
    bridge_ = std::make_unique<ui::Bridge>(*port_, window_);
    ASSERT_TRUE(bridge_->Install("0.6.4"));
    unsub_ = bridge_->Attach();
    // The page has to report ready before a case runs, since the bridge pushes its first state
    // after this call.
    auto ready = window_.Call("goReady", nlohmann::json::array());
    ASSERT_TRUE(ready->Wait());
  }
  // The order matters: the subscription ends first, so that state changes made while App closes
  // are not delivered to a bridge that is already gone.
  void TearDown() override {
    unsub_();
    bridge_.reset();
    app_->Close();
  }

  // The last state the page was handed, as the script text that carries it.
  std::string LastPush() {
    window_.Flush();
    auto pushes = window_.Pushes();
    // With no push yet the result is empty, so a search for text in it fails and WaitUntil keeps
    // polling.
    return pushes.empty() ? "" : pushes.back();
  }

  testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<core::Supervisor> sup_;
  std::shared_ptr<app::App> app_;
  std::unique_ptr<AppPortAdapter> port_;
  ui::testing::FakeWindow window_;
  std::unique_ptr<ui::Bridge> bridge_;
  std::function<void()> unsub_;
};

// The cases share one App and run in table order. The record added here is found by its 1700000000
// in the first goTrafficHistory, then cleared, so the second one yields "[]"; moving the clear
// would break both.
TEST_F(AdapterTest, PageCallsReachApp) {
  store_->AppendTrafficRecord({1700000000, 10, 20, 30});
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string reply_has;  // in the settled value; empty: not checked
    std::function<bool(const app::State&)> state;  // what App holds after
    std::string page_has;                          // in the page's last state
  } cases[] = {
      {"goConnect", nlohmann::json::array(), "null",
       [](const app::State& s) { return s.ConnError == "还没有节点配置，请先刷新订阅"; },
       "还没有节点配置，请先刷新订阅"},
      {"goSetRouting", {"global"}, "null",
       [](const app::State& s) { return s.Routing == app::Routing::Global; }, "global"},
      {"goTrafficHistory", nlohmann::json::array(), "1700000000", nullptr, ""},
      {"goLoginState", {"user@example.com"}, "{", nullptr, ""},
      {"goClearTrafficHistory", nlohmann::json::array(), "", nullptr, ""},
      {"goTrafficHistory", nlohmann::json::array(), "[]", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = window_.Call(c.name, c.args);
    auto got = reply->Wait();
    ASSERT_TRUE(got);
    // The promise must resolve even for goConnect, which cannot connect without nodes: that
    // failure shows in ConnError, not as a rejection.
    EXPECT_TRUE(got->first) << got->second;
    if (!c.reply_has.empty()) {
      EXPECT_NE(got->second.find(c.reply_has), std::string::npos) << got->second;
    }
    // A nullptr in the table makes an empty function, which skips this check. The others poll,
    // because the state may change after the reply has settled.
    if (c.state) {
      EXPECT_TRUE(velquora::testing::WaitUntil([&] { return c.state(app_->State()); }));
    }
    if (!c.page_has.empty()) {
      EXPECT_TRUE(velquora::testing::WaitUntil(
          [&] { return LastPush().find(c.page_has) != std::string::npos; }))
          << LastPush();
    }
  }
}

}  // namespace
}  // namespace velquora::main
