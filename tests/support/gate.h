// Gate: holds whoever calls Pass until the test calls Open, and counts how
// many have arrived. For a fake's answer that a test lets go at the moment
// it chooses (a sign-out while the answer is still on its way, say).
// Opening twice is harmless; a gate that goes away opens first, so no caller
// stays blocked past the test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace velquora::testing {

class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { Open(); }

  void Pass() {
    entered_++;
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int entered() const { return entered_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::atomic<int> entered_{0};
};

}  // namespace velquora::testing
