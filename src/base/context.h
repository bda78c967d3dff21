// Context: cancellation plus an optional deadline, arranged in a tree.
//
// Every outward call (network, process, file wait) takes a const Context&.
// Canceling a context cancels all its descendants. A context created with a
// timeout cancels itself with DeadlineExceeded() when its clock passes the
// deadline (a ManualClock in tests).
//
// Done-callbacks run exactly once, on the thread that cancels (or inside
// OnDone when the context is already done). RemoveCallback guarantees that the
// callback is not running when it returns (unless called from inside it), so a
// callback may safely capture objects that outlive the registration only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace velquora::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // True once canceled or past the deadline.
  bool Done() const;
  // Canceled() or DeadlineExceeded() once done; nothing before.
  std::optional<Error> Err() const;
  // Err() as a Status, for early returns: if (auto s = ctx.Check(); !s) return s;
  Status Check() const;
  std::optional<TimePoint> Deadline() const { return deadline_; }

  // Waits in real time until done or until `limit` passes; returns Done().
  bool Wait(std::chrono::nanoseconds limit) const;
  void Wait() const;

  // Cancels this context and its descendants with Canceled(). Idempotent;
  // canceling Background() does nothing.
  void Cancel() { CancelWith(Canceled()); }

  using CallbackId = uint64_t;
  // Registers fn to run once when the context is done. If it is done already,
  // fn runs now and 0 is returned.
  CallbackId OnDone(std::function<void()> fn) const;
  void RemoveCallback(CallbackId id) const;

  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  static ContextPtr WithTimeout(const ContextPtr& parent, Duration d, Clock& clock = SystemClock());
  static ContextPtr WithDeadline(const ContextPtr& parent, TimePoint deadline,
                                 Clock& clock = SystemClock());
  // The same, under the context an operation was handed (every context lives
  // in a ContextPtr, so the child keeps its parent alive).
  static ContextPtr WithCancel(const Context& parent);
  static ContextPtr WithTimeout(const Context& parent, Duration d, Clock& clock = SystemClock());
  static ContextPtr WithDeadline(const Context& parent, TimePoint deadline,
                                 Clock& clock = SystemClock());

 private:
  Context() = default;
  void CancelWith(const Error& err);
  void AttachToParent(const ContextPtr& parent);
  static ContextPtr Shared(const Context& ctx);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::optional<TimePoint> deadline_;
  bool cancelable_ = true;

  mutable CallbackId next_cb_ = 1;
  mutable std::vector<std::pair<CallbackId, std::function<void()>>> callbacks_;
  mutable bool running_callbacks_ = false;
  mutable std::thread::id runner_;

  ContextPtr parent_;
  CallbackId parent_cb_ = 0;
  std::shared_ptr<Timer> timer_;
};

// Removes a done-callback when it goes out of scope.
class ScopedDoneCallback {
 public:
  ScopedDoneCallback(const Context& ctx, std::function<void()> fn)
      : ctx_(ctx), id_(ctx.OnDone(std::move(fn))) {}
  ~ScopedDoneCallback() {
    if (id_ != 0) ctx_.RemoveCallback(id_);
  }
  ScopedDoneCallback(const ScopedDoneCallback&) = delete;
  ScopedDoneCallback& operator=(const ScopedDoneCallback&) = delete;

 private:
  const Context& ctx_;
  Context::CallbackId id_;
};

}  // namespace velquora::base
