#include "ui/instance_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/env_scope.h"
#include "support/temp_dir.h"

namespace velquora::ui {
namespace {

using velquora::testing::EnvScope;
using velquora::testing::TempDir;

TEST(InstanceLockTest, ALaterLaunchAsksTheRunningOneToShow) {
  TempDir dir;
  auto first = AcquireInstanceLock({.dir = dir.str()});
  ASSERT_TRUE(first) << first.error().text();
  std::mutex mu;
  std::vector<std::string> shown;
  ASSERT_TRUE((*first)->Listen([&](std::string token) {
    std::lock_guard lock(mu);
    shown.push_back(token);
  }));
  {
    EnvScope token("XDG_ACTIVATION_TOKEN", "tok\x01 en-42");
    auto second = AcquireInstanceLock({.dir = dir.str()});
    ASSERT_FALSE(second);
    EXPECT_TRUE(base::Is(second.error(), ErrAlreadyRunning()));
    EXPECT_EQ(second.error().text(), "ui: 应用已在运行");
  }
  {
    EnvScope no_token("XDG_ACTIVATION_TOKEN", std::nullopt);
    EnvScope startup("DESKTOP_STARTUP_ID", "startup-7");
    EXPECT_FALSE(AcquireInstanceLock({.dir = dir.str()}));
  }
  std::lock_guard lock(mu);
  // Control bytes and spaces never reach the window system.
  EXPECT_EQ(shown, (std::vector<std::string>{"token-42", "startup-7"}));
}

TEST(InstanceLockTest, ReleaseLetsTheNextLaunchStart) {
  TempDir dir;
  auto first = AcquireInstanceLock({.dir = dir.str()});
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Listen([](std::string) {}));
  EXPECT_TRUE(std::filesystem::exists(dir / "Velquora_SingleInstance_v1.sock"));
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(dir / "Velquora_SingleInstance_v1.sock"));
  auto second = AcquireInstanceLock({.dir = dir.str()});
  EXPECT_TRUE(second) << second.error().text();
}

// A running copy that does not answer (starting or quitting): the later
// launch waits for the lock, up to ten seconds, instead of exiting silently.
TEST(InstanceLockTest, AnUnansweredLockIsAwaited) {
  struct Case {
    int release_after_ms;  // -1: never
    bool acquires;
  };
  for (Case c : {Case{2000, true}, Case{-1, false}}) {
    SCOPED_TRACE(c.release_after_ms);
    TempDir dir;
    base::ManualClock clock;
    auto first = AcquireInstanceLock({.dir = dir.str()});
    ASSERT_TRUE(first);
    std::atomic<bool> done{false};
    std::optional<base::Result<std::unique_ptr<InstanceLock>>> second;
    std::thread waiter([&] {
      second = AcquireInstanceLock({.dir = dir.str(), .clock = &clock});
      done = true;
    });
    int elapsed_ms = 0;
    while (!done) {
      if (!clock.WaitForTimers(2, std::chrono::milliseconds(200))) continue;
      clock.Advance(base::milliseconds(100));
      elapsed_ms += 100;
      if (elapsed_ms == c.release_after_ms) first->reset();
      ASSERT_LE(elapsed_ms, 11000);
    }
    waiter.join();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->has_value(), c.acquires);
    if (c.acquires) {
      EXPECT_GE(elapsed_ms, 2000);
    } else {
      EXPECT_GE(elapsed_ms, 10000);
      EXPECT_FALSE(base::Is(second->error(), ErrAlreadyRunning()));
      EXPECT_TRUE(second->error().text().starts_with("ui: 创建单实例互斥体失败: "))
          << second->error().text();
    }
  }
}

}  // namespace
}  // namespace velquora::ui
