// A test's view of the manual clock App runs on.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace velquora::app {

// The manual clock as App sees it, counting App's pending timers by length.
// App's pauses between polls have lengths no deadline has (300 ms between
// looks at the adapter, 1 s between exit-address checks, 4 s between order
// checks), so "a 300 ms timer is pending" says App has finished a poll and
// sleeps until the next: the moment a test may move time without cutting
// real work short. A timer is counted out on the advancing thread as it
// fires, so the count is already down when Advance returns.
class WatchedClock : public base::Clock {
 public:
  explicit WatchedClock(base::ManualClock& inner) : inner_(inner) {}

  base::TimePoint Now() override { return inner_.Now(); }
  std::shared_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    auto entry = std::make_shared<Entry>(counts_, d);
    {
      std::lock_guard lock(counts_->mu);
      counts_->pending[d]++;
    }
    auto inner = inner_.AfterFunc(d, [entry, fn = std::move(fn)] {
      entry->Settle();
      fn();
    });
    return std::make_shared<Watched>(std::move(inner), std::move(entry));
  }

  // Timers of length d that have neither fired nor been stopped.
  size_t Pending(base::Duration d) {
    std::lock_guard lock(counts_->mu);
    auto it = counts_->pending.find(d);
    return it == counts_->pending.end() ? 0 : it->second;
  }

 private:
  struct Counts {
    std::mutex mu;
    std::map<base::Duration, size_t> pending;
  };
  struct Entry {
    Entry(std::shared_ptr<Counts> c, base::Duration d) : counts(std::move(c)), length(d) {}
    void Settle() {
      if (settled.exchange(true)) return;
      std::lock_guard lock(counts->mu);
      counts->pending[length]--;
    }
    std::shared_ptr<Counts> counts;
    base::Duration length;
    std::atomic<bool> settled{false};
  };
  class Watched : public base::Timer {
   public:
    Watched(std::shared_ptr<base::Timer> inner, std::shared_ptr<Entry> entry)
        : inner_(std::move(inner)), entry_(std::move(entry)) {}
    bool Stop() override {
      bool stopped = inner_->Stop();
      if (stopped) entry_->Settle();
      return stopped;
    }

   private:
    std::shared_ptr<base::Timer> inner_;
    std::shared_ptr<Entry> entry_;
  };

  base::ManualClock& inner_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace velquora::app
