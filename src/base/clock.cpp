/*
 * Runs one-shot timers on a shared background thread or on the thread that advances a manual
 * clock, and builds Sleep and Ticker on them. Both clocks order pending callbacks by due time and
 * id, and keep a second map from id to due time so a timer can be cancelled by id. A callback
 * leaves both maps before it runs, and it runs with the clock's mutex released, so it may itself
 * read the clock or start and stop timers.
 */
#include "base/clock.h"

#include <thread>

#include "base/context.h"

namespace velquora::base {

namespace {

// One thread serves every timer of the real clock. Callbacks are short (they
// cancel a context or wake a waiter), so one thread is plenty.
class TimerThread {
 public:
  using Steady = std::chrono::steady_clock;

  uint64_t Add(Steady::time_point due, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    uint64_t id = next_id_++;
    queue_.emplace(std::make_pair(due, id), std::move(fn));
    due_by_id_[id] = due;
    cv_.notify_all();
    return id;
  }

  // True if removed before firing. Waits for a running callback to finish
  // unless called from inside it.
  bool Remove(uint64_t id) {
    std::unique_lock lock(mu_);
    auto it = due_by_id_.find(id);
    if (it != due_by_id_.end()) {
      queue_.erase(std::make_pair(it->second, id));
      due_by_id_.erase(it);
      return true;
    }
    if (running_ == id && std::this_thread::get_id() != thread_.get_id()) {
      done_cv_.wait(lock, [&] { return running_ != id; });
    }
    return false;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      auto due = first->first.first;
      // The loop reads the front again after each wake-up: waiting releases mu_, so this entry may
      // have been removed or an earlier one added.
      if (Steady::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      uint64_t id = first->first.second;
      auto fn = std::move(first->second);
      queue_.erase(first);
      due_by_id_.erase(id);
      // Set under the same lock that removed the entry, so Remove finds the id either queued or
      // running and cannot miss a callback that is about to start.
      running_ = id;
      lock.unlock();
      fn();
      lock.lock();
      running_ = 0;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::thread thread_;
  uint64_t next_id_ = 1;
  uint64_t running_ = 0;
  std::map<std::pair<Steady::time_point, uint64_t>, std::function<void()>> queue_;
  std::map<uint64_t, Steady::time_point> due_by_id_;
};

TimerThread& Timers() {
  // Never destroyed: the thread may still be waiting when the process exits.
  static TimerThread* t = new TimerThread();
  return *t;
}

class RealTimer : public Timer {
 public:
  explicit RealTimer(uint64_t id) : id_(id) {}
  bool Stop() override { return Timers().Remove(id_); }

 private:
  uint64_t id_;
};

class RealClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto due = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    return std::make_shared<RealTimer>(Timers().Add(due, std::move(fn)));
  }
};

// A flag a sleeper waits on; set by a timer or by a context callback.
struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void Fire() {
    {
      std::lock_guard lock(mu);
      fired = true;
    }
    cv.notify_all();
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* c = new RealClock();
  return *c;
}

bool Sleep(Clock& clock, const Context& ctx, Duration d) {
  if (ctx.Done()) return false;
  auto waker = std::make_shared<Waker>();
  auto timer = clock.AfterFunc(d, [waker] { waker->Fire(); });
  bool elapsed;
  {
    ScopedDoneCallback on_done(ctx, [waker] { waker->Fire(); });
    // Declared after on_done, so the mutex is released before on_done is destroyed; a
    // done-callback still inside Fire needs this mutex to finish.
    std::unique_lock lock(waker->mu);
    waker->cv.wait(lock, [&] { return waker->fired; });
  }
  // Stop returns true if the timer was still pending, which here means the context woke the
  // sleeper. If both happened, the check below lets the context win.
  elapsed = !timer->Stop();
  if (ctx.Done()) return false;
  return elapsed;
}

struct Ticker::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;  // one tick waiting to be consumed
  bool stopped = false;
  std::shared_ptr<Timer> timer;
};

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(clock), period_(period), shared_(std::make_shared<Shared>()) {
  Arm();
}

Ticker::~Ticker() { Stop(); }

void Ticker::Arm() {
  std::weak_ptr<Shared> weak = shared_;
  Clock* clock = &clock_;
  Duration period = period_;
  // Each firing re-arms the next one; the chain ends when Stop is called.
  auto fire = std::make_shared<std::function<void()>>();
  *fire = [weak, clock, period, fire_weak = std::weak_ptr<std::function<void()>>(fire)] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    if (s->stopped) return;
    s->pending = true;
    s->cv.notify_all();
    // The function refers to itself weakly to avoid a cycle; the pending timer's callback owns it.
    // The next tick is timed from this firing: with a 10 ms period and no Wait, advancing a
    // ManualClock by 35 ms fires at 10, 20 and 30, leaving one pending tick and a timer due at 40.
    if (auto f = fire_weak.lock()) {
      s->timer = clock->AfterFunc(period, [f] { (*f)(); });
    }
  };
  // Held until the timer is stored: an early firing blocks on this mutex, so its successor cannot
  // be overwritten by this already fired timer.
  std::lock_guard lock(shared_->mu);
  shared_->timer = clock_.AfterFunc(period_, [fire] { (*fire)(); });
}

bool Ticker::Wait(const Context& ctx) {
  // Locking before the notification keeps a cancellation between the predicate check and the wait
  // from being lost. Registration precedes the lock below because a finished context runs the
  // callback at once, on this thread.
  ScopedDoneCallback on_done(ctx, [s = shared_] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return shared_->pending || shared_->stopped || ctx.Done(); });
  if (ctx.Done() || shared_->stopped) return false;
  shared_->pending = false;
  return true;
}

void Ticker::Stop() {
  std::shared_ptr<Timer> t;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopped) return;
    shared_->stopped = true;
    t = shared_->timer;
    shared_->cv.notify_all();
  }
  // Called without the mutex, because Stop may wait for a tick callback that needs it. That
  // callback then sees stopped and does not re-arm.
  if (t) t->Stop();
}

// ---- ManualClock ----

class ManualClock::ManualTimer : public Timer {
 public:
  ManualTimer(ManualClock* clock, std::shared_ptr<bool> alive, uint64_t id)
      : clock_(clock), alive_(std::move(alive)), id_(id) {}
  bool Stop() override {
    // The handle may outlive the clock, whose destructor clears this shared flag; Stop then
    // returns false without touching clock_.
    if (!*alive_) return false;
    return clock_->StopEntry(id_);
  }

 private:
  ManualClock* clock_;
  std::shared_ptr<bool> alive_;
  uint64_t id_;
};

ManualClock::ManualClock(TimePoint start) : now_(start), alive_(std::make_shared<bool>(true)) {}

ManualClock::~ManualClock() { *alive_ = false; }

TimePoint ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

std::shared_ptr<Timer> ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  TimePoint due = now_ + std::chrono::duration_cast<TimePoint::duration>(d);
  auto timer = std::make_shared<ManualTimer>(this, alive_, id);
  timers_.emplace(std::make_pair(due, id), Entry{std::move(fn), timer.get()});
  due_by_id_[id] = due;
  changed_.notify_all();
  return timer;
}

bool ManualClock::StopEntry(uint64_t id) {
  std::unique_lock lock(mu_);
  auto it = due_by_id_.find(id);
  if (it != due_by_id_.end()) {
    timers_.erase(std::make_pair(it->second, id));
    due_by_id_.erase(it);
    changed_.notify_all();
    return true;
  }
  // Firing right now on the advancing thread: wait unless we are that thread.
  if (firing_id_ == id && firing_thread_ != std::this_thread::get_id()) {
    fired_.wait(lock, [&] { return firing_id_ != id; });
  }
  return false;
}

void ManualClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(mu_);
    target = now_ + std::chrono::duration_cast<TimePoint::duration>(d);
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      auto first = timers_.begin();
      // With timers due at 10 and 30 ms, advancing from 0 by 20 fires the first at reading 10,
      // then leaves the reading at 20. If that callback starts a 5 ms timer, it is due at 15 and
      // fires too.
      if (first == timers_.end() || first->first.first > target) {
        now_ = target;
        changed_.notify_all();
        return;
      }
      // If Set has jumped past a due time, the overdue timer fires at the current reading instead
      // of moving time back.
      if (first->first.first > now_) now_ = first->first.first;
      uint64_t id = first->first.second;
      fn = std::move(first->second.fn);
      timers_.erase(first);
      due_by_id_.erase(id);
      firing_id_ = id;
      firing_thread_ = std::this_thread::get_id();
    }
    fn();
    {
      std::lock_guard lock(mu_);
      firing_id_ = 0;
    }
    fired_.notify_all();
  }
}

void ManualClock::Set(TimePoint t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

size_t ManualClock::PendingTimers() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

bool ManualClock::WaitForTimers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return timers_.size() >= n; });
}

}  // namespace velquora::base
