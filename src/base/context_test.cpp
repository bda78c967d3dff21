/*
 * Exercises Context together with the parts that build on it: Clock, Sleep, Ticker and TaskGroup.
 * Most timing runs on a ManualClock, so long waits finish at once and the reading at each check is
 * exact. Where a second thread sleeps on that clock, the test first waits for its timer to be
 * pending and only then advances or cancels. Threads are joined before their final results are
 * read.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/task_group.h"

namespace velquora::base {
namespace {

// Canceling the middle of the chain must reach the grandchild but neither the root nor the
// sibling, which hang off a different path.
TEST(Context, CancelPropagatesDownNotUp) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithCancel(child);
  auto sibling = Context::WithCancel(root);

  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_TRUE(Is(*grandchild->Err(), Canceled()));
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());

  root->Cancel();
  EXPECT_TRUE(sibling->Done());
  // The background context is one shared object, so if this call took effect, contexts later
  // created under it would be born done.
  Context::Background()->Cancel();
  EXPECT_FALSE(Context::Background()->Done());
}

TEST(Context, ChildOfDoneParentIsBornDone) {
  // A null parent stands for Background(), so this context can still be canceled itself.
  auto root = Context::WithCancel(nullptr);
  root->Cancel();
  auto child = Context::WithCancel(root);
  EXPECT_TRUE(child->Done());
}

TEST(Context, DeadlineFiresOnManualClockAndInheritsSoonerParent) {
  ManualClock clock;
  auto outer = Context::WithTimeout(Context::Background(), seconds(10), clock);
  auto inner = Context::WithTimeout(outer, seconds(30), clock);  // parent's 10 s wins
  auto shorter = Context::WithTimeout(outer, seconds(2), clock);
  // The inner context has no timer of its own, so its DeadlineExceeded below arrives through the
  // outer one.
  EXPECT_EQ(*inner->Deadline(), *outer->Deadline());
  EXPECT_LT(*shorter->Deadline(), *outer->Deadline());

  clock.Advance(seconds(2));
  EXPECT_TRUE(shorter->Done());
  EXPECT_TRUE(Is(*shorter->Err(), DeadlineExceeded()));
  EXPECT_FALSE(outer->Done());

  // The clock now stands at 2 + 8 = 10 s, exactly the outer deadline; a timer due at the current
  // reading fires.
  clock.Advance(seconds(8));
  EXPECT_TRUE(outer->Done());
  EXPECT_TRUE(Is(*inner->Err(), DeadlineExceeded()));

  // A deadline already behind the clock cancels during creation, so the error is there without
  // another Advance.
  auto past = Context::WithTimeout(Context::Background(), -seconds(1), clock);
  EXPECT_TRUE(Is(*past->Err(), DeadlineExceeded()));
}

// An operation that is handed only `const Context&` derives children that
// still hear the caller's cancellation, and keep the parent alive.
TEST(Context, ChildrenOfAPlainReferenceFollowTheirParent) {
  ManualClock clock;
  auto owner = Context::WithCancel(Context::Background());
  const Context& handed = *owner;
  auto limited = Context::WithTimeout(handed, seconds(8), clock);
  auto child = Context::WithCancel(handed);
  TaskGroup group(handed);
  owner->Cancel();
  // The child takes over its parent's error, so a context with a time limit reports Canceled here,
  // not DeadlineExceeded.
  EXPECT_TRUE(Is(*limited->Err(), Canceled()));
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(group.context()->Done());

  auto other = Context::WithCancel(Context::Background());
  auto timed = Context::WithTimeout(*other, seconds(8), clock);
  other.reset();  // the child holds its parent
  clock.Advance(seconds(8));
  EXPECT_TRUE(Is(*timed->Err(), DeadlineExceeded()));
}

TEST(Context, CallbacksRunOnceAndRemovalIsHonoured) {
  auto ctx = Context::WithCancel(nullptr);
  int ran = 0, removed_ran = 0;
  ctx->OnDone([&] { ++ran; });
  auto id = ctx->OnDone([&] { ++removed_ran; });
  ctx->RemoveCallback(id);
  ctx->Cancel();
  ctx->Cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed_ran, 0);
  int late = 0;
  // Ids of stored callbacks start at 1, so 0 tells the caller that fn has already run and there is
  // nothing to remove.
  EXPECT_EQ(ctx->OnDone([&] { ++late; }), 0u);
  EXPECT_EQ(late, 1);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto ctx = Context::WithCancel(nullptr);
  // The cancel may land before or after Wait begins; Wait checks the stored error before it
  // blocks, so both orders pass.
  std::thread t([&] { ctx->Cancel(); });
  ctx->Wait();
  t.join();
  EXPECT_TRUE(ctx->Done());
  auto never = Context::WithCancel(nullptr);
  EXPECT_FALSE(never->Wait(std::chrono::milliseconds(1)));
}

TEST(Clock, SleepWakesWhenManualClockPassesOrContextEnds) {
  ManualClock clock;
  auto ctx = Context::WithCancel(nullptr);
  // -1 means the sleeper has not returned; 1 and 0 record what Sleep reported.
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = Sleep(clock, *ctx, seconds(900)) ? 1 : 0; });
  // Without this wait the clock could move before the sleeper has set its timer, which would then
  // fall due 900 s after the later reading.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(899));
  EXPECT_EQ(result.load(), -1);
  clock.Advance(seconds(1));
  sleeper.join();
  EXPECT_EQ(result.load(), 1);

  std::thread canceled([&] { result = Sleep(clock, *ctx, seconds(5)) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  ctx->Cancel();
  canceled.join();
  EXPECT_EQ(result.load(), 0);
  // A sleep ended by its context must also take its timer off the clock.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Clock, TickerTicksPeriodicallyAndCollapsesMissedTicks) {
  ManualClock clock;
  Ticker ticker(clock, seconds(1));
  auto ctx = Context::WithCancel(nullptr);
  clock.Advance(seconds(5));  // five ticks while nobody waited: one pending
  EXPECT_TRUE(ticker.Wait(*ctx));
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = ticker.Wait(*ctx); });
  // The tick may come before the waiter blocks; it then stays pending, so the order of the two
  // threads does not matter.
  clock.Advance(seconds(1));
  waiter.join();
  EXPECT_TRUE(got.load());
  ticker.Stop();
  EXPECT_FALSE(ticker.Wait(*ctx));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Clock, TimersFireInTimeOrderWithinOneAdvance) {
  ManualClock clock;
  std::vector<int> order;
  auto t3 = clock.AfterFunc(seconds(3), [&] { order.push_back(3); });
  auto t1 = clock.AfterFunc(seconds(1), [&] {
    order.push_back(1);
    // Inside this callback the clock reads 1 s, which makes the new timer due at 2 s, ahead of t3.
    // Its handle is dropped at once, yet the timer must still fire.
    clock.AfterFunc(seconds(1), [&] { order.push_back(2); });  // due at 2, same advance
  });
  auto stopped = clock.AfterFunc(seconds(2), [&] { order.push_back(99); });
  EXPECT_TRUE(stopped->Stop());
  clock.Advance(seconds(3));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(t1->Stop());
}

TEST(Clock, RealClockSleepAndTimerWork) {
  auto ctx = Context::Background();
  EXPECT_TRUE(Sleep(SystemClock(), *ctx, milliseconds(5)));
  auto timeout = Context::WithTimeout(Context::Background(), milliseconds(20));
  // The 5 s is only an upper limit for a failing run; the 20 ms deadline normally ends the wait.
  EXPECT_TRUE(timeout->Wait(seconds(5)));
  EXPECT_TRUE(Is(*timeout->Err(), DeadlineExceeded()));
}

TEST(TaskGroup, CancelStopsAndWaitJoinsEveryTask) {
  std::atomic<int> finished{0};
  {
    TaskGroup group;
    for (int i = 0; i < 8; ++i) {
      group.Start([&](const Context& ctx) {
        ctx.Wait();
        ++finished;
      });
    }
    // The count is exact because each task blocks until the group is canceled, so none can have
    // finished yet.
    EXPECT_EQ(group.Running(), 8u);
    group.Cancel();
    group.Wait();
    EXPECT_EQ(finished.load(), 8);
    // A canceled group refuses new tasks, and Start reports that with false.
    EXPECT_FALSE(group.Start([](const Context&) {}));
  }
  // The destructor alone cancels and joins as well.
  std::atomic<bool> saw_cancel{false};
  {
    TaskGroup group;
    group.Start([&](const Context& ctx) {
      ctx.Wait();
      saw_cancel = true;
    });
  }
  EXPECT_TRUE(saw_cancel.load());
}

TEST(TaskGroup, ParentCancellationReachesTasks) {
  auto parent = Context::WithCancel(nullptr);
  TaskGroup group(parent);
  std::atomic<bool> done{false};
  group.Start([&](const Context& ctx) {
    ctx.Wait();
    done = true;
  });
  // The task sees only the group's context, so it ends only if the parent's cancellation passes
  // through the group.
  parent->Cancel();
  group.Wait();
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace velquora::base
