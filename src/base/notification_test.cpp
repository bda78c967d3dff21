/*
 * Checks waking, the timed wait and timer clean-up of Notification across real threads. The timed
 * cases use a ManualClock and first wait until the waiter's timer is registered, so no test
 * depends on sleeping.
 */
#include "base/notification.h"

#include <thread>

#include <gtest/gtest.h>

namespace velquora::base {
namespace {

TEST(Notification, WakesEveryWaiterOnceAndStaysSet) {
  Notification n;
  EXPECT_FALSE(n.HasBeenNotified());
  std::thread a([&] { n.Wait(); });
  std::thread b([&] { EXPECT_TRUE(n.WaitFor(hours(1))); });
  n.Notify();
  n.Notify();  // a second Notify is harmless, unlike a promise's set_value
  a.join();
  b.join();
  EXPECT_TRUE(n.HasBeenNotified());
  ManualClock clock;
  EXPECT_TRUE(n.WaitFor(Duration::zero(), clock)) << "already set: no wait, no timer";
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Notification, TimedWaitEndsWhenTheClockPassesTheLimit) {
  ManualClock clock;
  Notification n;
  // Starts as the opposite of the expected answer, so the check proves that WaitFor returned
  // false.
  bool result = true;
  std::thread waiter([&] { result = n.WaitFor(seconds(30), clock); });
  // Advancing before the timer exists would start the 30 seconds from a later time, and the waiter
  // would never be released.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(29));
  EXPECT_EQ(clock.PendingTimers(), 1u) << "still waiting one second before the limit";
  clock.Advance(seconds(1));
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(n.HasBeenNotified());
}

TEST(Notification, NotifyBeforeTheLimitWinsAndStopsTheTimer) {
  ManualClock clock;
  Notification n;
  bool result = false;
  std::thread waiter([&] { result = n.WaitFor(seconds(30), clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  n.Notify();
  waiter.join();
  EXPECT_TRUE(result);
  // WaitFor stops its timer before returning, so none is pending once the waiter is joined.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace velquora::base
