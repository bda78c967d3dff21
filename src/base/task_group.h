// TaskGroup: owns background tasks so that shutdown can cancel and join them.
//
// Every watcher, pump, reaper or one-off refresh is started through a group;
// no thread outlives the object that started it. Each task receives the
// group's context and must return soon after it is canceled.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace velquora::base {

class TaskGroup {
 public:
  explicit TaskGroup(const ContextPtr& parent = Context::Background());
  // A group under the context an operation was handed.
  explicit TaskGroup(const Context& parent);
  // Cancels and joins every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on its own thread with the group's context. Returns false (and
  // does not start it) once the group is closed by Wait or the destructor, or
  // when the system has no thread to give. A finished task's thread is joined
  // by the next Start or by Wait.
  bool Start(std::function<void(const Context&)> fn);

  // Cancels the group's context; tasks keep running until they notice.
  void Cancel();
  // Joins every task started so far (and any they start meanwhile). New
  // Starts are refused from then on.
  void Wait();
  // Number of tasks still running.
  size_t Running();

  const ContextPtr& context() const { return ctx_; }

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  void ReapFinishedLocked(std::list<Task>& out);

  ContextPtr ctx_;
  std::mutex mu_;
  bool closed_ = false;
  std::list<Task> tasks_;
};

}  // namespace velquora::base
