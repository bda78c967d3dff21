/*
 * Runs callables on their own threads and joins each one after it ends. Spawn adds a list entry,
 * the thread marks it done and signals cv_, and the reaper moves done entries out to join them.
 * CloseAndJoin refuses new work, waits until all entries are done, then ends the reaper. It wakes
 * no handler itself, so owners must do that first.
 */
#include "thread_set.h"

#include <system_error>
#include <vector>

namespace velquora::standin {

ThreadSet::ThreadSet() { reaper_ = std::thread([this] { Reap(); }); }

ThreadSet::~ThreadSet() { CloseAndJoin(); }

bool ThreadSet::Spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  threads_.emplace_back();
  auto it = std::prev(threads_.end());
  try {
    // The list iterator stays valid while other entries come and go, and mu_ keeps the thread from
    // marking done before it->thread is assigned.
    it->thread = std::thread([this, it, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      it->done = true;
      cv_.notify_all();
    });
  } catch (const std::system_error&) {
    // Out of threads: the caller drops this client and goes on.
    threads_.erase(it);
    return false;
  }
  return true;
}

void ThreadSet::Reap() {
  std::unique_lock lock(mu_);
  for (;;) {
    std::list<Entry> finished;
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), threads_, it);
      it = next;
    }
    if (!finished.empty()) {
      lock.unlock();
      // Joined without mu_, so Spawn and Live need not wait.
      for (auto& e : finished) e.thread.join();
      lock.lock();
      continue;
    }
    if (stop_reaper_) return;
    cv_.wait(lock);
  }
}

void ThreadSet::CloseAndJoin() {
  std::list<Entry> rest;
  {
    std::lock_guard lock(mu_);
    if (closed_ && !reaper_.joinable()) return;
    closed_ = true;
  }
  // Let the running handlers finish (their owners have woken them), then
  // stop the reaper once nothing is left.
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      for (auto& e : threads_) {
        if (!e.done) return false;
      }
      return true;
    });
    stop_reaper_ = true;
    cv_.notify_all();
  }
  if (reaper_.joinable()) reaper_.join();
  std::lock_guard lock(mu_);
  for (auto& e : threads_) e.thread.join();
  threads_.clear();
}

size_t ThreadSet::Live() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace velquora::standin
