// Threads of the stand-in core's handlers: one per client or controller
// connection. A finished thread is joined right away by a reaper, so a burst
// of connections leaves no thread behind once it is over; CloseAndJoin
// refuses new threads and joins the rest at shutdown.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace velquora::standin {

class ThreadSet {
 public:
  ThreadSet();
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs fn on a new thread; false (fn not run) once closed or when no
  // thread can be created.
  bool Spawn(std::function<void()> fn);
  void CloseAndJoin();
  size_t Live();

 private:
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  void Reap();

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> threads_;
  bool closed_ = false;
  bool stop_reaper_ = false;
  std::thread reaper_;
};

}  // namespace velquora::standin
