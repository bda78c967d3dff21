#include "base/notification.h"

#include <memory>

namespace velquora::base {

void Notification::Notify() {
  std::lock_guard lock(mu_);
  if (notified_) return;
  notified_ = true;
  cv_.notify_all();
}

bool Notification::HasBeenNotified() const {
  std::lock_guard lock(mu_);
  return notified_;
}

void Notification::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return notified_; });
}

bool Notification::WaitFor(Duration limit, Clock& clock) const {
  {
    std::lock_guard lock(mu_);
    if (notified_) return true;
  }
  bool expired = false;
  // Stop() below returns only once the callback is not running, so the
  // callback may touch this object and the local flag.
  auto timer = clock.AfterFunc(limit, [this, &expired] {
    std::lock_guard lock(mu_);
    expired = true;
    cv_.notify_all();
  });
  bool notified;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return notified_ || expired; });
    notified = notified_;
  }
  timer->Stop();
  return notified;
}

}  // namespace velquora::base
