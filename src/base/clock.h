// Clock: the only source of "now", sleeps, timers and tickers.
//
// Production code takes a Clock& (SystemClock() by default) and never calls
// std::this_thread::sleep_for or reads std::chrono clocks for protocol timing.
// Tests hand in a ManualClock and advance it, so that a 900-second watch or a
// 10-second cool-down runs in microseconds and never flakes.
//
// Timer callbacks run on the clock's own thread (SystemClock) or on the thread
// that calls ManualClock::Advance; they must be short and must not block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace velquora::base {

class Context;

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A scheduled one-shot callback.
class Timer {
 public:
  virtual ~Timer() = default;
  // Cancels the timer. Returns true if it had not fired yet. After Stop
  // returns, the callback is not running and will not run.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Runs fn once, after d has passed on this clock. A non-positive d fires as
  // soon as possible (never synchronously inside AfterFunc).
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  Duration Since(TimePoint t) { return Now() - t; }
};

// The process-wide real clock (wall time for Now, monotonic time for timers).
Clock& SystemClock();

// Sleeps for d on the clock. Returns true when the time passed, false when
// ctx finished first.
bool Sleep(Clock& clock, const Context& ctx, Duration d);

// Fires every `period` on the clock; missed ticks collapse into one, as a
// consumer that is late only ever sees one pending tick.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Blocks until the next tick (true) or until ctx is done (false).
  bool Wait(const Context& ctx);
  void Stop();

 private:
  struct Shared;
  void Arm();
  Clock& clock_;
  Duration period_;
  std::shared_ptr<Shared> shared_;
};

// A clock that only moves when a test moves it.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));
  ~ManualClock() override;

  TimePoint Now() override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward, firing every timer that falls due, in time order, on
  // the calling thread. Timers created by those callbacks that fall due within
  // the same advance also fire.
  void Advance(Duration d);
  // Moves the reading without firing timers (a wall-clock jump).
  void Set(TimePoint t);

  // Number of timers waiting to fire.
  size_t PendingTimers();
  // Blocks (in real time, up to `limit`) until at least n timers are pending:
  // lets a test wait until a background task has gone to sleep before it
  // advances. Returns false on time-out.
  bool WaitForTimers(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

 private:
  class ManualTimer;
  struct Entry {
    std::function<void()> fn;
    ManualTimer* owner;
  };
  bool StopEntry(uint64_t id);

  std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_;
  uint64_t next_id_ = 1;
  // Ordered by (due time, id) so timers with equal due times fire in creation order.
  std::map<std::pair<TimePoint, uint64_t>, Entry> timers_;
  std::map<uint64_t, TimePoint> due_by_id_;
  uint64_t firing_id_ = 0;
  std::thread::id firing_thread_;
  std::condition_variable fired_;
  std::shared_ptr<bool> alive_;
};

}  // namespace velquora::base
