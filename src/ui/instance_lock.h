// The single-instance lock: one running copy of the client per user, and a
// later launch brings that copy's window forward instead of starting.
//
// Windows: the named mutex "Local\Velquora_SingleInstance_v1"; a later launch
// finds the running window by its class and title.
//
// Linux: an exclusive flock on "<name>.lock" in $XDG_RUNTIME_DIR (or, where
// that is unset, a 0700 folder of ours under /tmp), held by the open file
// until the process ends - the kernel drops it when the process dies, so a
// crash never leaves a stale lock. The running copy answers on the Unix
// socket "<name>.sock" beside it: a later launch connects, sends "show" and
// its activation token, and exits 0 once the answer "ok" arrives. We chose a
// socket over GtkApplication's D-Bus uniqueness because it needs no session
// bus (none runs under Xvfb, over ssh or in a bare X session) and because the
// lock is the kernel's, not a bus name that a hung bus could keep.
// Only peers of our own user id are answered.
//
// When the running copy does not answer (still starting and not yet
// listening, or quitting), the later launch waits up to lock_wait for the lock
// and then starts normally instead of exiting without a window.
//
// The lock lives beside the window host rather than among the operating
// system services because the hand-over is the window's: on Windows a later
// launch finds the running window by the class ("webview") and the title the
// window host gives it, and on Linux the activation token it passes on is
// what lets the window manager raise that window.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/task_group.h"

namespace velquora::ui {

// "ui: 应用已在运行": another copy runs and was asked to show its window.
const base::Error& ErrAlreadyRunning();

struct InstanceOptions {
  std::string name = "Velquora_SingleInstance_v1";
  std::string dir;  // empty: $XDG_RUNTIME_DIR, else /tmp/velquora-<uid>
  std::string title = "Velquora";  // Windows: the running copy's window title
  base::Clock* clock = nullptr;  // base::SystemClock() when null
  base::Duration lock_wait = base::seconds(10);  // for a copy that does not answer
  base::Duration answer_wait = base::seconds(3);
};

class InstanceLock {
 public:
#ifdef _WIN32
  // Holds the open handle of the named mutex; the mutex exists as long as it
  // stays open.
  explicit InstanceLock(void* mutex);
#else
  InstanceLock(int lock_fd, std::string socket_path, base::Clock& clock);
#endif
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Starts answering later launches: on_show gets the launcher's activation
  // token (may be empty) on the lock's own task. Call once the window exists.
  // On Windows a later launch finds the window itself, so this does nothing.
  base::Status Listen(std::function<void(std::string token)> on_show);

  // Stops answering and releases the lock; later calls do nothing.
  void Release();

 private:
#ifdef _WIN32
  void* mutex_;
#else
  void Serve(const base::Context& ctx, std::function<void(std::string)> on_show);
  void Answer(int conn, const std::function<void(std::string)>& on_show);

  int lock_fd_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string socket_path_;
  base::Clock& clock_;
  std::unique_ptr<base::TaskGroup> tasks_;
#endif
};

// Takes the lock, or asks the running copy to show its window and fails with
// ErrAlreadyRunning. Other failures ("ui: 创建单实例互斥体失败: ...") mean the
// caller should log them and start anyway.
base::Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(InstanceOptions opts = {});

}  // namespace velquora::ui
