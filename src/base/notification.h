// Notification: a one-shot event. Set once by Notify (later calls do
// nothing); any number of threads wait for it, with or without a limit.
//
// For "the process exited", "the first answer arrived" and the latches of
// tests. A Context is for cancellation that spreads to children; a
// Notification has no parent, no error and no callbacks. The timed wait goes
// through a Clock, so a test moves time with a ManualClock instead of
// sleeping.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/clock.h"

namespace velquora::base {

class Notification {
 public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify();
  bool HasBeenNotified() const;

  // Blocks until notified.
  void Wait() const;
  // Blocks until notified (true) or until `limit` has passed on `clock`
  // (false, unless the notification came first).
  bool WaitFor(Duration limit, Clock& clock = SystemClock()) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool notified_ = false;
};

}  // namespace velquora::base
