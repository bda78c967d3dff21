/*
 * Builds a tree of contexts in which cancellation flows from parent to child through
 * done-callbacks. A child registers a callback with its parent, and a deadline adds a timer; both
 * end in CancelWith, which records the first error, wakes waiters and runs the callbacks. A child
 * owns its parent, while callback and timer hold the child weakly, so neither keeps an unused
 * child alive. mu_ guards the error, the callback list and the timer handle, and is released
 * before callbacks run.
 */
#include "base/context.h"

namespace velquora::base {

Context::~Context() {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard lock(mu_);
    timer = timer_;
  }
  if (timer) timer->Stop();
  // parent_cb_ stays 0 when the parent cannot be canceled or was already done, so nothing needs
  // removing then.
  if (parent_ && parent_cb_ != 0) parent_->RemoveCallback(parent_cb_);
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

Status Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return Ok();
}

bool Context::Wait(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return err_.has_value(); });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return err_.has_value(); });
}

Context::CallbackId Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(mu_);
    // Check and insertion share one lock hold, so a concurrent CancelWith either takes this
    // callback with its swap or has already set err_, and fn runs below.
    if (!err_) {
      CallbackId id = next_cb_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(CallbackId id) const {
  std::unique_lock lock(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
  // Not registered any more: it may be running right now on the canceling
  // thread. Wait for that to finish so the caller may free what it captured.
  if (running_callbacks_ && runner_ != std::this_thread::get_id()) {
    // Waits for the whole batch, not just this id. The canceling thread skips the wait, because a
    // callback that gets here would be waiting for its own return.
    cv_.wait(lock, [&] { return !running_callbacks_; });
  }
}

void Context::CancelWith(const Error& err) {
  std::vector<std::pair<CallbackId, std::function<void()>>> run;
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard lock(mu_);
    if (err_ || !cancelable_) return;
    timer = timer_;
    err_ = err;
    run.swap(callbacks_);
    running_callbacks_ = true;
    runner_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  // Runs without mu_ because callbacks may call back in: a child's propagate callback reads Err()
  // on this context, which locks mu_.
  for (auto& [id, fn] : run) fn();
  {
    std::lock_guard lock(mu_);
    running_callbacks_ = false;
  }
  cv_.notify_all();
  if (timer) timer->Stop();
}

ContextPtr Context::Background() {
  static const ContextPtr bg = [] {
    ContextPtr c(new Context());
    c->cancelable_ = false;
    return c;
  }();
  return bg;
}

void Context::AttachToParent(const ContextPtr& parent) {
  parent_ = parent;
  deadline_ = parent->deadline_;
  if (!parent->cancelable_) return;
  std::weak_ptr<Context> weak = weak_from_this();
  auto propagate = [weak, p = parent.get()] {
    if (auto self = weak.lock()) self->CancelWith(*p->Err());
  };
  // Register while not holding our own lock: the parent may already be done,
  // in which case the callback runs right here.
  parent_cb_ = parent->OnDone(std::move(propagate));
}

ContextPtr Context::Shared(const Context& ctx) {
  // Contexts are only ever made by the factories below, inside a shared_ptr;
  // the child needs a non-const owner to register its done-callback.
  return std::const_pointer_cast<Context>(ctx.shared_from_this());
}

ContextPtr Context::WithCancel(const Context& parent) { return WithCancel(Shared(parent)); }

ContextPtr Context::WithTimeout(const Context& parent, Duration d, Clock& clock) {
  return WithTimeout(Shared(parent), d, clock);
}

ContextPtr Context::WithDeadline(const Context& parent, TimePoint deadline, Clock& clock) {
  return WithDeadline(Shared(parent), deadline, clock);
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr c(new Context());
  c->AttachToParent(parent ? parent : Background());
  return c;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Duration d, Clock& clock) {
  return WithDeadline(parent, clock.Now() + std::chrono::duration_cast<TimePoint::duration>(d),
                      clock);
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, TimePoint deadline, Clock& clock) {
  ContextPtr c = WithCancel(parent);
  // With a parent due at 10 s and a request for 30 s, the child keeps 10 s and needs no timer: the
  // parent's cancellation reaches it.
  if (c->deadline_ && *c->deadline_ <= deadline) return c;  // parent's is sooner
  c->deadline_ = deadline;
  Duration left = deadline - clock.Now();
  if (left <= Duration::zero()) {
    c->CancelWith(DeadlineExceeded());
    return c;
  }
  std::weak_ptr<Context> weak = c;
  auto timer = clock.AfterFunc(left, [weak] {
    if (auto self = weak.lock()) self->CancelWith(DeadlineExceeded());
  });
  // The timer may already have fired on another thread, where CancelWith reads timer_ under this
  // same lock.
  std::lock_guard lock(c->mu_);
  c->timer_ = std::move(timer);
  return c;
}

}  // namespace velquora::base
