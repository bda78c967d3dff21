/*
 * Exercises the tray's menu text, repainting, click handling and window rule without a real icon.
 * A fake backend records what is painted and holds posted jobs until the test drains them, so the
 * test decides when a queued update runs. The harness owns the state that the tray reads back, and
 * its actions only note their name and thread. A test changes the state, calls Update, drains and
 * looks at the paints, or clicks and then destroys the tray to collect the actions.
 */
#include "ui/tray.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "ui/testhelper/fakes.h"

namespace velquora::ui {
namespace {

using app::ConnState;
using app::Phase;

TEST(TrayMenuTest, StatusAndConnectItemFollowTheState) {
  struct Case {
    Phase phase;
    ConnState conn;
    std::string progress, exit_ip;
    TrayMenu want;
  };
  // Progress replaces the starting text when it is set, and the exit IP is appended only when
  // there is one, so a connected state without it ends without the " · ". In the last row Fatal
  // wins over Connected: the IP is left out and the label stays "连接".
  const std::vector<Case> cases = {
      {Phase::Fatal, ConnState::Disconnected, "", "", {"无法启动", "连接", false}},
      {Phase::NeedLogin, ConnState::Disconnected, "", "", {"未登录", "连接", false}},
      {Phase::Starting, ConnState::Disconnected, "", "", {"正在启动", "连接", false}},
      {Phase::Starting, ConnState::Disconnected, "正在加载节点", "", {"正在加载节点", "连接", false}},
      {Phase::Ready, ConnState::Connected, "", "203.0.113.9", {"已连接 · 203.0.113.9", "断开", false}},
      {Phase::Ready, ConnState::Connected, "", "", {"已连接", "断开", false}},
      {Phase::Ready, ConnState::Connecting, "", "", {"连接中", "断开", true}},
      {Phase::Ready, ConnState::Disconnecting, "", "", {"断开中", "连接", true}},
      {Phase::Ready, ConnState::Disconnected, "", "", {"未连接", "连接", false}},
      // The phase decides the text, the connection still disables the item.
      {Phase::NeedLogin, ConnState::Disconnecting, "", "", {"未登录", "连接", true}},
      {Phase::Fatal, ConnState::Connected, "", "1.2.3.4", {"无法启动", "连接", false}},
  };
  for (const Case& c : cases) {
    app::State s;
    s.Phase = c.phase;
    s.Conn = c.conn;
    s.Progress = c.progress;
    s.ExitIP = c.exit_ip;
    // The phase and connection texts identify the failing row, as the loop goes on after a
    // mismatch.
    EXPECT_EQ(TrayMenuFor(s), c.want) << app::Text(c.phase) << " " << app::Text(c.conn);
  }
}

// Has no thread of its own: jobs and paints run on whichever thread drains or starts the tray.
class FakeBackend : public TrayBackend {
 public:
  struct Painted {
    TrayMenu menu;
    std::string tooltip;
  };
  base::Status Start(std::function<void(TrayItem)> on_click,
                     std::function<void(bool)> on_available) override {
    click = std::move(on_click);
    available = std::move(on_available);
    return base::Ok();
  }
  void Post(std::function<void()> fn) override { jobs.push_back(std::move(fn)); }
  // The connection state is dropped, so these tests don't cover the icon's tone.
  void Paint(const TrayMenu& menu, const std::string& tooltip, app::ConnState) override {
    painted.push_back({menu, tooltip});
  }
  void Stop() override { stops++; }
  void Drain() {
    while (!jobs.empty()) {
      // The job leaves the queue before it runs, so it may post another one, which the same loop
      // then picks up.
      auto fn = std::move(jobs.front());
      jobs.pop_front();
      fn();
    }
  }

  std::function<void(TrayItem)> click;
  std::function<void(bool)> available;
  std::deque<std::function<void()>> jobs;
  std::vector<Painted> painted;
  int stops = 0;
};

struct TrayHarness {
  app::State state;
  // The tray takes ownership in the constructor below; this pointer is valid only while the tray
  // lives.
  FakeBackend* backend = new FakeBackend;
  std::mutex mu;
  std::vector<std::string> actions;
  std::vector<std::thread::id> action_threads;
  // Declared last so that it is destroyed first: running actions still write to the members above.
  std::unique_ptr<Tray> tray;

  TrayHarness() {
    auto record = [this](std::string name) {
      return [this, name] {
        std::lock_guard lock(mu);
        actions.push_back(name);
        action_threads.push_back(std::this_thread::get_id());
      };
    };
    // The actions are matched by position: Show, Connect, Disconnect, Quit.
    tray = std::make_unique<Tray>(std::unique_ptr<TrayBackend>(backend), "Velquora",
                                  TrayActions{record("show"), record("connect"), record("disconnect"),
                                              record("quit")},
                                  [this] { return state; });
  }
  // Leaving out ip clears an earlier exit IP.
  void Set(ConnState conn, std::string ip = "") {
    state.Phase = Phase::Ready;
    state.Conn = conn;
    state.ExitIP = std::move(ip);
    tray->Update();
    backend->Drain();
  }
  // Ends the tray, so neither it nor the backend may be used afterwards. With no action left
  // running, the lists can be read without the lock.
  std::vector<std::string> Actions() {
    tray.reset();  // waits for the action tasks
    return actions;
  }
};

TEST(TrayTest, PaintsOnlyChangesAndStatesFromBeforeStart) {
  TrayHarness h;
  h.state.Phase = Phase::NeedLogin;
  h.tray->Update();
  h.backend->Drain();
  EXPECT_TRUE(h.backend->painted.empty()) << "nothing to paint before the menu exists";
  ASSERT_TRUE(h.tray->Start());
  // Start paints by itself; nothing was drained here.
  ASSERT_EQ(h.backend->painted.size(), 1u);
  EXPECT_EQ(h.backend->painted[0].menu.Status, "未登录");
  EXPECT_EQ(h.backend->painted[0].tooltip, "Velquora · 未登录");

  h.Set(ConnState::Connected, "198.51.100.7");
  h.Set(ConnState::Connected, "198.51.100.7");  // the once-a-second state
  h.Set(ConnState::Connected, "198.51.100.7");
  ASSERT_EQ(h.backend->painted.size(), 2u);
  EXPECT_EQ(h.backend->painted[1].tooltip, "Velquora · 已连接 · 198.51.100.7");
  h.Set(ConnState::Disconnecting);
  ASSERT_EQ(h.backend->painted.size(), 3u);
  EXPECT_TRUE(h.backend->painted[2].menu.Busy);
}

// Many notifications before the job runs are painted once, with the state
// current when it runs.
TEST(TrayTest, BurstOfUpdatesPaintsTheLatestOnce) {
  TrayHarness h;
  ASSERT_TRUE(h.tray->Start());
  h.state.Phase = Phase::Ready;
  for (int i = 0; i < 5; ++i) {
    // The last round, i = 4, is even and leaves Connecting, hence "连接中" below.
    h.state.Conn = i % 2 ? ConnState::Connected : ConnState::Connecting;
    h.tray->Update();
  }
  EXPECT_EQ(h.backend->jobs.size(), 1u);
  h.backend->Drain();
  // One paint from Start and one for the five updates.
  ASSERT_EQ(h.backend->painted.size(), 2u);
  EXPECT_EQ(h.backend->painted.back().menu.Status, "连接中");
}

TEST(TrayTest, ClicksRunTheirActionsOnTasks) {
  struct Case {
    std::optional<ConnState> conn;  // nullopt: sign-in phase
    std::string action;
  };
  for (Case c : {Case{ConnState::Connected, "disconnect"}, Case{ConnState::Connecting, "disconnect"},
                 Case{ConnState::Disconnected, "connect"}, Case{ConnState::Disconnecting, "connect"},
                 Case{std::nullopt, "connect"}}) {
    TrayHarness h;
    ASSERT_TRUE(h.tray->Start());
    if (c.conn) {
      h.Set(*c.conn);
    } else {
      h.state.Phase = Phase::NeedLogin;
      h.tray->Update();
      h.backend->Drain();
    }
    // The fake reports the click even where the menu would have the item disabled, so the busy
    // states get an action too.
    h.backend->click(TrayItem::Connect);
    h.backend->click(TrayItem::Show);
    auto actions = h.Actions();
    // Each action has its own task, so the recorded order can vary.
    std::sort(actions.begin(), actions.end());
    std::vector<std::string> want = {c.action, "show"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(actions, want);
    for (auto id : h.action_threads) EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(TrayTest, AfterQuitTheMenuNoLongerReacts) {
  TrayHarness h;
  ASSERT_TRUE(h.tray->Start());
  h.backend->click(TrayItem::Quit);
  h.backend->click(TrayItem::Quit);
  h.backend->click(TrayItem::Show);
  h.backend->click(TrayItem::Connect);
  h.tray->Stop();
  h.tray->Stop();
  // Checked before Actions, which frees the backend.
  EXPECT_EQ(h.backend->stops, 1);
  EXPECT_EQ(h.Actions(), std::vector<std::string>{"quit"});
}

// Without a visible icon a hidden window could never be reached again.
TEST(TrayTest, WithoutAnIconTheWindowStaysReachable) {
  TrayHarness h;
  testing::FakeWindow window;
  // Registered before Start, so that no report from the backend is missed.
  KeepWindowReachable(*h.tray, window);
  ASSERT_TRUE(h.tray->Start());
  h.backend->available(true);
  EXPECT_TRUE(window.hide_to_tray);
  EXPECT_EQ(window.shows.load(), 0);
  h.backend->available(false);
  EXPECT_FALSE(window.hide_to_tray);
  EXPECT_EQ(window.shows.load(), 1);
  h.backend->available(true);
  EXPECT_TRUE(window.hide_to_tray);
}

}  // namespace
}  // namespace velquora::ui
