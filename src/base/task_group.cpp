/*
 * Runs each task on its own thread and keeps the thread in a list until it is joined. A task marks
 * itself finished under the mutex; Start reaps such entries, and Wait closes the group and joins
 * the rest. Joins happen outside the mutex, which a running task needs to mark itself finished.
 */
#include "base/task_group.h"

#include <system_error>

namespace velquora::base {

TaskGroup::TaskGroup(const ContextPtr& parent) : ctx_(Context::WithCancel(parent)) {}

TaskGroup::TaskGroup(const Context& parent) : ctx_(Context::WithCancel(parent)) {}

TaskGroup::~TaskGroup() {
  // Cancelling comes first; otherwise Wait could block on a task that runs until its context ends.
  Cancel();
  Wait();
}

void TaskGroup::ReapFinishedLocked(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      auto next = std::next(it);
      // Splicing moves the node without copying the thread; next is taken first because it then
      // belongs to out.
      out.splice(out.end(), tasks_, it);
      it = next;
    } else {
      ++it;
    }
  }
}

bool TaskGroup::Start(std::function<void(const Context&)> fn) {
  std::list<Task> done;
  bool started = true;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ReapFinishedLocked(done);
    tasks_.emplace_back();
    // List nodes never move, so this pointer stays valid through later insertions and splices.
    Task* task = &tasks_.back();
    try {
      // mu_ is held while the thread is assigned, so even an instant task cannot be seen as
      // finished before its handle is stored.
      task->thread = std::thread([this, task, fn = std::move(fn)] {
        fn(*ctx_);
        std::lock_guard lock(mu_);
        task->finished = true;
      });
    } catch (const std::system_error&) {
      // Out of threads: leave no entry behind that Wait would try to join.
      tasks_.pop_back();
      started = false;
    }
  }
  for (auto& t : done) t.thread.join();
  return started;
}

void TaskGroup::Cancel() { ctx_->Cancel(); }

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (auto& t : all) {
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();  // a task waiting on its own group: it ends right after
      } else {
        t.thread.join();
      }
    }
  }
}

size_t TaskGroup::Running() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& t : tasks_) n += t.finished ? 0 : 1;
  return n;
}

}  // namespace velquora::base
