// The UI thread's queue of jobs posted from any thread, shared by both window
// backends. Each backend wakes its own message loop (a GLib idle source, a
// window message) when a job arrives and no wake is pending, and drains the
// queue there. It is held by shared pointer so that replies which outlive the
// window can still post (and find the queue closed).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace velquora::ui {

struct UiQueue {
  std::mutex mu;
  bool closed = false;
  bool scheduled = false;  // a wake is on its way to the UI thread
  std::deque<std::function<void()>> items;

  // On the UI thread: runs the jobs queued so far, in order, and stops as
  // soon as one of them closes the queue.
  void Drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(items);
      scheduled = false;
    }
    for (auto& fn : batch) {
      {
        std::lock_guard lock(mu);
        if (closed) return;
      }
      fn();
    }
  }

  // Drops what is queued; later posts do nothing.
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    items.clear();
  }
};

}  // namespace velquora::ui
