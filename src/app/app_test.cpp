/*
 * Exercises the part of App that publishes state: subscribing, unsubscribing, the order and
 * isolation of listener calls, revisions, and behaviour under concurrent changes. Changes are made
 * through AppTestPeer, so no panel, core or store takes part. The expected counts include the call
 * each listener receives while it subscribes. One further test checks that the distinguished
 * errors can be told apart after wrapping.
 */
#include "app/app.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_test_peer.h"
#include "base/clock.h"
#include "support/wait_until.h"

namespace velquora::app {
namespace {

using namespace std::chrono_literals;

// Only the clock is supplied; a test that needs another dependency cannot use this fixture as it
// is.
class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    Deps deps;
    deps.Clock = &clock_;
    app_ = App::New(std::move(deps));
  }

  // Records every state a listener receives.
  struct Recorder {
    std::mutex mu;
    std::vector<State> seen;
    // The returned function captures this, so a Recorder must outlive its subscription; the tests
    // declare it first and unsubscribe before it leaves scope.
    App::Listener listener() {
      return [this](State s) {
        std::lock_guard lock(mu);
        seen.push_back(std::move(s));
      };
    }
    size_t count() {
      std::lock_guard lock(mu);
      return seen.size();
    }
  };

  // Declared before app_ and so destroyed after it, because the App keeps a pointer to this clock.
  base::ManualClock clock_;
  std::shared_ptr<App> app_;
  AppTestPeer peer() { return AppTestPeer(*app_); }
};

TEST_F(AppTest, SubscribeDeliversTheCurrentStateBeforeReturning) {
  // Changed before anyone subscribes, so the single recorded state can only come from the initial
  // call.
  peer().Mutate([](State& s) { s.Conn = ConnState::Connected; });
  Recorder r;
  auto unsubscribe = app_->Subscribe(r.listener());
  // An assertion that stops the test, because the next line indexes the first element.
  ASSERT_EQ(r.count(), 1u);
  EXPECT_EQ(r.seen[0].Conn, ConnState::Connected);
  unsubscribe();
}

TEST_F(AppTest, UnsubscribeIsIdempotentAndSlotsAreNotReused) {
  Recorder a, b, c;
  auto unsub_a = app_->Subscribe(a.listener());
  auto unsub_b = app_->Subscribe(b.listener());
  unsub_a();
  unsub_a();  // harmless
  auto unsub_c = app_->Subscribe(c.listener());
  // By now a is gone, b has its initial call and c has just had its own; this tip brings b and c
  // to 2 and leaves a at 1.
  peer().tip("x");
  EXPECT_EQ(a.count(), 1u);  // only the initial call
  EXPECT_EQ(b.count(), 2u);
  EXPECT_EQ(c.count(), 2u);
  // c took a new slot: unsubscribing a again must not silence it.
  unsub_a();
  unsub_b();
  peer().tip("y");
  EXPECT_EQ(b.count(), 2u);
  EXPECT_EQ(c.count(), 3u);
  unsub_c();
}

// What a listener uses may go once its unsubscribe returns (a window, a
// tray): a call already under way on another thread is waited for, and one
// from inside the listener itself does not wait for its own call.
TEST_F(AppTest, UnsubscribeReturnsOnlyOnceNoCallIsUnderWay) {
  std::atomic<bool> hold{false}, entered{false}, release{false}, finished{false};
  auto unsub = app_->Subscribe([&](State) {
    // The initial call runs on this thread inside Subscribe. Without this early return it would
    // spin there for a release that nobody could give.
    if (!hold) return;
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  hold = true;
  std::thread publisher([&] { peer().tip("x"); });
  while (!entered) std::this_thread::yield();
  std::atomic<bool> returned{false};
  // A plain bool is enough: it is written on the unsubscriber thread and read only after that
  // thread was joined.
  bool finished_at_return = false;
  std::thread unsubscriber([&] {
    unsub();
    // Sampled right after unsub returns, so it shows whether the held call had ended by then and
    // not merely by the end of the test.
    finished_at_return = finished;
    returned = true;
  });
  // Given time to return early, it must not while the call is held.
  EXPECT_FALSE(velquora::testing::WaitUntil([&] { return returned.load(); }, 100ms, 1ms));
  // Only now may the held call end, which lets the publisher finish and unsub return.
  release = true;
  unsubscriber.join();
  publisher.join();
  EXPECT_TRUE(finished_at_return);

  // A listener that unsubscribes itself on its first change.
  int calls = 0;
  // Declared ahead of the assignment so the listener can capture it. It is still empty during the
  // initial call, which is harmless because the tip is then "x" and the listener does not use it.
  std::function<void()> self_unsub;
  self_unsub = app_->Subscribe([&](State s) {
    ++calls;
    if (s.Tip == "y") self_unsub();
  });
  peer().tip("y");
  peer().tip("z");
  EXPECT_EQ(calls, 2);  // the initial call and "y"
}

TEST_F(AppTest, ListenersAreCalledInSubscriptionOrderEachWithItsOwnCopy) {
  std::vector<std::string> order;
  auto u1 = app_->Subscribe([&](State s) {
    order.push_back("first:" + s.Tip);
    s.Tip = "changed by first";  // its own copy
    // Drops only the pointer in this listener's copy; the second listener must still find the
    // group.
    s.Group.reset();
  });
  auto u2 = app_->Subscribe([&](State s) {
    order.push_back("second:" + s.Tip + (s.Group ? ":group" : ""));
  });
  // Discards the entries from the two initial calls, so that only the order within one publication
  // is compared.
  order.clear();
  peer().Mutate([](State& s) {
    s.Tip = "t";
    s.Group = std::make_shared<GroupView>();
  });
  EXPECT_EQ(order, (std::vector<std::string>{"first:t", "second:t:group"}));
  EXPECT_EQ(app_->State().Tip, "t");
  u1();
  u2();
}

TEST_F(AppTest, EveryMutateNotifiesEvenWithoutAChange) {
  Recorder r;
  auto unsub = app_->Subscribe(r.listener());
  peer().Mutate([](State&) {});
  // The initial call plus one for the empty mutation. Code that wants to stay quiet must therefore
  // compare before it mutates.
  EXPECT_EQ(r.count(), 2u);
  unsub();
}

TEST_F(AppTest, ListenerMayReadSubscribeAndMutateWithoutDeadlock) {
  std::vector<std::function<void()>> extra;
  Recorder inner;
  auto unsub = app_->Subscribe([&](State s) {
    EXPECT_GE(app_->State().TipSeq, s.TipSeq);  // reading the state from a listener
    // Acts on the first tip only. The nested tip raises TipSeq to 2 and calls this listener again,
    // and without the condition it would go on tipping without end.
    if (s.TipSeq == 1) {
      extra.push_back(app_->Subscribe(inner.listener()));
      peer().tip("from listener");
    }
  });
  peer().tip("first");
  // Both the outer and the nested change count, and the nested one is the last word.
  EXPECT_EQ(app_->State().TipSeq, 2);
  EXPECT_EQ(app_->State().Tip, "from listener");
  EXPECT_EQ(inner.count(), 2u);  // its initial call and the nested tip
  unsub();
  for (auto& u : extra) u();
}

TEST_F(AppTest, TipsAreCountedEvenWithTheSameText) {
  peer().tip("同一条");
  // The text alone would look unchanged; the counter is what lets a reader recognise a second tip.
  peer().tip("同一条");
  State s = app_->State();
  EXPECT_EQ(s.TipSeq, 2);
  EXPECT_EQ(s.Tip, "同一条");
}

TEST(AppErrorsTest, DistinguishedErrorsKeepTheirIdentityWhenWrapped) {
  // Holds addresses, so the inner loop can skip an error's comparison with itself by pointer.
  const std::pair<const base::Error*, const char*> cases[] = {
      {&ErrAccountUnavailable(), "app: 账号当前不可用"},
      {&ErrNoProfile(), "app: 本地没有可用的节点配置"},
      {&ErrNoRelay(), "app: 还没有可用的 DNS 中转"},
      {&ErrTestBusy(), "app: 测速进行中或冷却中"},
      {&ErrAccountLocked(), "app: 账号已被锁定"},
      {&ErrPendingOrder(), "app: 有一笔待支付的订单"},
      {&ErrOrderPaid(), "app: 这笔订单已经支付，无需取消"},
      {&ErrVerifyFailed(), "app: 连接后 IP 检测未通过"},
  };
  for (const auto& [err, text] : cases) {
    EXPECT_EQ(err->text(), text);
    // The wrapped error carries a second error as well, so identity must survive among several
    // arguments.
    base::Error wrapped = base::Errorf("{}: {}", *err, base::Error("原因"));
    EXPECT_TRUE(base::Is(wrapped, *err)) << text;
    // Every pair of different errors is tried, 8 times 7 comparisons, so no two may share an
    // identity.
    for (const auto& [other, other_text] : cases) {
      if (other != err) {
        EXPECT_FALSE(base::Is(wrapped, *other)) << text << " vs " << other_text;
      }
    }
  }
  EXPECT_EQ(base::Errorf("{}: {}", ErrAccountUnavailable(), "套餐已过期，续费后即可连接").text(),
            "app: 账号当前不可用: 套餐已过期，续费后即可连接");
}

TEST_F(AppTest, RevisionOrdersSnapshotsAndStaysOutOfTheJSON) {
  std::vector<uint64_t> seen;
  auto unsub = app_->Subscribe([&](State s) { seen.push_back(s.Revision); });
  peer().tip("a");
  peer().tip("b");
  // One initial state and two tips. Each must carry a strictly higher revision, so that a receiver
  // can tell which of two snapshots is newer.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_LT(seen[0], seen[1]);
  EXPECT_LT(seen[1], seen[2]);
  EXPECT_EQ(app_->State().Revision, seen[2]);
  EXPECT_EQ(ToJSON(app_->State()).find("revision"), std::string::npos);
  unsub();
}

TEST_F(AppTest, ConcurrentMutationsPublishWholeSnapshots) {
  // Each change writes three fields that must agree; a listener that ever
  // sees them disagree received a torn snapshot.
  constexpr int kThreads = 4;
  // Four threads with 200 changes each give 800, few enough to run quickly while still
  // overlapping.
  constexpr int kPerThread = 200;
  std::atomic<int> calls{0};
  std::atomic<int> torn{0};
  auto check = [&](State s) {
    calls++;
    if (s.TipSeq == 0) return;  // the initial state, before any change
    // A writer sets all three from the same number, so after change 7 the tip must read "7" and
    // AccessPrompt must be 7.
    if (s.Tip != std::to_string(s.TipSeq) || s.AccessPrompt != s.TipSeq) torn++;
    if (s.Group && s.Group->Name != std::to_string(s.TipSeq)) torn++;
  };
  auto u1 = app_->Subscribe(check);
  auto u2 = app_->Subscribe(check);

  std::atomic<bool> stop{false};
  // Keeps the set of listeners changing during publication; its short-lived subscriptions run the
  // same check and add an unpredictable number of calls.
  std::thread churn([&] {
    // Subscribing and unsubscribing while others publish.
    while (!stop) {
      auto u = app_->Subscribe(check);
      (void)app_->State();
      u();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        peer().Mutate([](State& s) {
          s.TipSeq++;
          s.Tip = std::to_string(s.TipSeq);
          s.AccessPrompt = s.TipSeq;
          // The group is cloned before it is renamed because snapshots already handed out may
          // share the old object. Renaming it in place would alter them under a running listener.
          auto g = CloneGroup(s.Group);
          if (!g) g = std::make_shared<GroupView>();
          g->Name = std::to_string(s.TipSeq);
          s.Group = std::move(g);
        });
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers are joined, so listeners come and go for the whole time that
  // changes are published.
  stop = true;
  churn.join();
  // Both must be unsubscribed before the test returns, since check refers to counters on this
  // stack.
  u1();
  u2();

  EXPECT_EQ(torn.load(), 0);
  // Each change adds one to the previous value, so a lost update would leave the total below 800.
  EXPECT_EQ(app_->State().TipSeq, kThreads * kPerThread);
  // The two lasting listeners each receive one initial call and 800 changes, 1602 together. This
  // is a lower bound because the churn thread's calls come on top.
  EXPECT_GE(calls.load(), 2 * (1 + kThreads * kPerThread));
}

}  // namespace
}  // namespace velquora::app
