#include "platform/process.h"
#include "platform/host_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/sys_error.h"

extern char** environ;

namespace velquora::platform {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;

namespace {

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Runs fork+exec requests on one thread that lives as long as the process:
// PR_SET_PDEATHSIG fires when the thread that forked the child exits, so the
// forking thread must never exit before the process does.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner();  // never destroyed; see above
    return *s;
  }

  void Run(std::function<void()> job) {
    std::unique_lock lock(mu_);
    bool done = false;
    queue_.push_back([&] {
      job();
      std::lock_guard inner(mu_);
      done = true;
      cv_.notify_all();
    });
    cv_.notify_all();
    cv_.wait(lock, [&] { return done; });
  }

 private:
  Spawner() {
    std::thread([this] { Loop(); }).detach();
  }
  void Loop() {
    // Block every signal on the spawner thread so that none is delivered here;
    // the child restores an empty mask before exec.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

class PosixProcess : public Process {
 public:
  PosixProcess(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {
    pidfd_ = PidfdOpen(pid);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~PosixProcess() override {
    if (out_fd_ >= 0) close(out_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    if (pidfd_ >= 0) close(pidfd_);
    // Reap so no zombie is left; the process itself is not killed here (the
    // supervisor decides that), but a still-running child is waited for by
    // nobody afterwards, so reap it in the background without blocking.
    std::lock_guard lock(mu_);
    if (!reaped_) {
      pid_t pid = pid_;
      std::thread([pid] {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }

  int pid() const override { return pid_; }

  Result<size_t> ReadOutput(char* buf, size_t n) override {
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = out_fd_;
      if (fd < 0 || out_closed_) return Fail(Error("进程输出已经关闭"));
    }
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int r = poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(SysErrorFromCode(errno, "等待输出"));
      }
      if (fds[1].revents) return Fail(Error("进程输出已经关闭"));
      ssize_t got = read(fd, buf, n);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(SysErrorFromCode(errno, "读取"));
      }
      return static_cast<size_t>(got);
    }
  }

  void CloseOutput() override {
    std::lock_guard lock(mu_);
    if (out_closed_) return;
    out_closed_ = true;
    uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
  }

  Result<int> Wait() override {
    for (;;) {
      if (auto st = WaitFor(std::chrono::milliseconds(-1))) return *st;
    }
  }

  std::optional<int> WaitFor(std::chrono::milliseconds limit) override {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto st = TryReap()) return st;
      int timeout_ms = -1;
      if (limit.count() >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        timeout_ms = static_cast<int>(left.count());
      }
      if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno != EINTR) PollSleep(timeout_ms);
      } else {
        PollSleep(timeout_ms);
      }
    }
  }

  bool Exited() override { return TryReap().has_value(); }

  Status Kill() override { return Signal(SIGKILL); }
  Status Terminate() override { return Signal(SIGTERM); }

 private:
  Status Signal(int sig) {
    std::lock_guard lock(mu_);
    if (reaped_) return Fail(AlreadyFinished());
    // A zombie still holds its pid, so this cannot hit a reused pid.
    if (kill(pid_, sig) != 0) {
      if (errno == ESRCH) return Fail(AlreadyFinished());
      return Fail(SysErrorFromCode(errno, "结束进程"));
    }
    return base::Ok();
  }

  static void PollSleep(int timeout_ms) {
    int ms = timeout_ms < 0 || timeout_ms > 10 ? 10 : timeout_ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  std::optional<int> TryReap() {
    std::lock_guard lock(mu_);
    if (reaped_) return status_;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(st)) {
        status_ = WEXITSTATUS(st);
      } else if (WIFSIGNALED(st)) {
        status_ = 128 + WTERMSIG(st);
      } else {
        status_ = -1;
      }
      return status_;
    }
    if (r < 0 && errno == ECHILD) {  // reaped elsewhere; treat as gone
      reaped_ = true;
      status_ = -1;
      return status_;
    }
    return std::nullopt;
  }

  pid_t pid_;
  int out_fd_;
  int pidfd_ = -1;
  int wake_fd_ = -1;
  std::mutex mu_;
  bool reaped_ = false;
  bool out_closed_ = false;
  int status_ = -1;
};

std::vector<std::string> BuildEnv(const ProcessOptions& launch) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool overridden = false;
    for (auto& [k, v] : launch.env) overridden |= (k == name);
    if (!overridden) env.emplace_back(kv);
  }
  for (auto& [k, v] : launch.env) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

const Error& AlreadyFinished() {
  static const Error e = Error::Sentinel("进程已经结束");
  return e;
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

Result<std::unique_ptr<Process>> StartProcess(const ProcessOptions& launch) {
  // Everything the child touches is prepared before fork: after fork only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_s;
  argv_s.push_back(launch.exe);
  for (auto& a : launch.args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = BuildEnv(launch);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_r = -1, out_w = -1;
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return Fail(SysErrorFromCode(errno, "打开 /dev/null"));
  switch (launch.output) {
    case ProcessOptions::Output::Pipe: {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) {
        int e = errno;
        close(null_fd);
        return Fail(SysErrorFromCode(e, "创建管道"));
      }
      out_r = p[0];
      out_w = p[1];
      break;
    }
    case ProcessOptions::Output::File: {
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (launch.truncate_output_file ? O_TRUNC : O_APPEND);
      out_w = open(launch.output_file.c_str(), flags, launch.output_file_perm);
      if (out_w < 0) {
        int e = errno;
        close(null_fd);
        return Fail(SysErrorFromCode(e, "打开", launch.output_file));
      }
      break;
    }
    case ProcessOptions::Output::Null:
      out_w = dup(null_fd);
      break;
    case ProcessOptions::Output::Handle:
      out_w = fcntl(static_cast<int>(launch.output_handle), F_DUPFD_CLOEXEC, 0);
      if (out_w < 0) {
        int e = errno;
        close(null_fd);
        return Fail(SysErrorFromCode(e, "复制输出"));
      }
      break;
    case ProcessOptions::Output::Inherit:
      break;
  }
  int errp[2];
  if (pipe2(errp, O_CLOEXEC) != 0) {
    int e = errno;
    close(null_fd);
    if (out_r >= 0) close(out_r);
    if (out_w >= 0) close(out_w);
    return Fail(SysErrorFromCode(e, "创建管道"));
  }

  const char* exe = launch.exe.c_str();
  int image_fd = launch.image ? static_cast<int>(launch.image->native()) : -1;
  const char* dir = launch.work_dir.empty() ? nullptr : launch.work_dir.c_str();
  pid_t parent = getpid();
  bool die_with_parent = launch.die_with_parent;
  pid_t pid = -1;
  int fork_errno = 0;
  Spawner::Get().Run([&] {
    pid = fork();
    if (pid == 0) {
      // Child.
      setpgid(0, 0);
      if (die_with_parent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);  // the parent died before prctl
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGPIPE, SIG_DFL);
      dup2(null_fd, 0);
      if (out_w >= 0) {
        dup2(out_w, 1);
        dup2(out_w, 2);
      }
      if (dir && chdir(dir) != 0) {
        int e = errno;
        (void)!write(errp[1], &e, sizeof e);
        _exit(127);
      }
      if (image_fd >= 0) {
        fexecve(image_fd, argv.data(), envp.data());
      } else {
        execve(exe, argv.data(), envp.data());
      }
      int e = errno;
      (void)!write(errp[1], &e, sizeof e);
      _exit(127);
    }
    if (pid < 0) fork_errno = errno;
  });
  close(errp[1]);
  close(null_fd);
  if (out_w >= 0) close(out_w);
  if (pid < 0) {
    close(errp[0]);
    if (out_r >= 0) close(out_r);
    return Fail(SysErrorFromCode(fork_errno, "创建子进程"));
  }
  // The exec status pipe closes on a successful exec; otherwise the child
  // wrote errno into it.
  int child_errno = 0;
  ssize_t got;
  while ((got = read(errp[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  close(errp[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (out_r >= 0) close(out_r);
    return Fail(SysErrorFromCode(child_errno, "启动", launch.exe));
  }
  return std::unique_ptr<Process>(new PosixProcess(pid, out_r));
}


namespace {

class PosixGroup : public KillOnCloseGroup {
 public:
  ~PosixGroup() override { Close(); }
  Status Add(Process& p) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error("进程组已经关闭"));
    members_.push_back(p.pid());
    return base::Ok();
  }
  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Each member leads its own process group (set up at start); killing the
    // group takes anything it started along with it.
    for (int pid : members_) kill(-pid, SIGKILL);
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::vector<int> members_;
};

class PosixWatch : public ProcessWatch {
 public:
  PosixWatch(int pid, int pidfd, bool parent = false) : pid_(pid), pidfd_(pidfd), parent_(parent) {}
  ~PosixWatch() override {
    if (pidfd_ >= 0) close(pidfd_);
  }
  bool Wait(const base::Context& ctx) override {
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool exited = false;
    {
      // Unregistered before the descriptor is closed: a cancellation that
      // comes as the wait ends must not write to a closed descriptor, or to
      // whatever another thread has opened under its number meanwhile.
      base::ScopedDoneCallback on_done(ctx, [wake] {
        uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
      });
      while (!ctx.Done()) {
        if (pidfd_ >= 0) {
          pollfd fds[2] = {{pidfd_, POLLIN, 0}, {wake, POLLIN, 0}};
          int r = poll(fds, 2, -1);
          if (r > 0 && fds[0].revents) {
            exited = true;
            break;
          }
        } else {
          // No pidfd: poll for existence (a zombie counts as alive until
          // reaped). For our parent, being handed to another one is its death
          // and cannot be confused with a reused process ID.
          if (parent_ ? getppid() != pid_ : (kill(pid_, 0) != 0 && errno == ESRCH)) {
            exited = true;
            break;
          }
          pollfd fd{wake, POLLIN, 0};
          poll(&fd, 1, 100);
        }
      }
    }
    close(wake);
    return exited;
  }

 private:
  int pid_;
  int pidfd_;
  bool parent_;
};

}  // namespace

Result<std::unique_ptr<KillOnCloseGroup>> NewKillOnCloseGroup() {
  return std::unique_ptr<KillOnCloseGroup>(new PosixGroup());
}

Result<std::unique_ptr<ProcessWatch>> WatchProcess(int pid) {
  if (pid <= 0) return Fail(Error("进程号无效"));
  int fd = PidfdOpen(pid);
  if (fd < 0) {
    if (errno == ESRCH) return Fail(SysErrorFromCode(ESRCH, "打开进程"));
    if (kill(pid, 0) != 0 && errno == ESRCH) return Fail(SysErrorFromCode(ESRCH, "打开进程"));
  }
  return std::unique_ptr<ProcessWatch>(new PosixWatch(pid, fd));
}

Result<std::unique_ptr<ProcessWatch>> WatchParentProcess(int pid) {
  if (pid <= 0) return Fail(Error("进程号无效"));
  int fd = PidfdOpen(pid);
  // Checked after opening: while we are still its child the ID cannot have
  // been reused, so the descriptor names the process that started us.
  if (getppid() != pid) {
    if (fd >= 0) close(fd);
    return Fail(Error("父进程已经退出"));
  }
  return std::unique_ptr<ProcessWatch>(new PosixWatch(pid, fd, true));
}

}  // namespace velquora::platform
