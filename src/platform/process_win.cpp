#include "platform/process.h"

#include <windows.h>

#include <mutex>

#include "platform/elevation.h"
#include "platform/host_files.h"
#include "platform/sys_error.h"
#include "platform/utf16_win.h"

namespace velquora::platform {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// An environment block: ours, with the requested variables replacing or added.
std::wstring BuildEnvBlock(const ProcessOptions& launch) {
  // The block is a run of NAME=value strings, each ended by a null, with one more null after the
  // last.
  std::wstring block;
  LPWCH env = GetEnvironmentStringsW();
  // Steps over each string and its null until an empty string marks the end. If the call returned
  // null, the block holds only the requested variables.
  for (LPWCH p = env; p && *p; p += wcslen(p) + 1) {
    std::wstring_view kv(p);
    // Names may start with '=' (per-drive current directories).
    size_t eq = kv.find(L'=', 1);
    // For "=C:=C:\work" the search from index 1 finds the sign at 3, giving the name "=C:"; a
    // search from 0 would give an empty name.
    std::wstring name(kv.substr(0, eq));
    bool overridden = false;
    // Windows ignores case in variable names, so a requested PATH has to replace an inherited
    // Path, not stand beside it.
    for (auto& [k, v] : launch.env) overridden |= (_wcsicmp(Widen(k).c_str(), name.c_str()) == 0);
    if (!overridden) {
      block.append(kv);
      block.push_back(L'\0');
    }
  }
  if (env) FreeEnvironmentStringsW(env);
  for (auto& [k, v] : launch.env) {
    block += Widen(k) + L"=" + Widen(v);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

class WinProcess : public Process {
 public:
  WinProcess(HANDLE process, DWORD pid, HANDLE out) : process_(process), pid_(pid), out_(out) {}
  ~WinProcess() override {
    if (out_) CloseHandle(out_);
    CloseHandle(process_);
  }
  int pid() const override { return static_cast<int>(pid_); }

  // Anonymous pipes have no overlapped reads; peeking lets CloseOutput end a
  // read promptly from another thread.
  Result<size_t> ReadOutput(char* buf, size_t n) override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!out_ || out_closed_) return Fail(Error("进程输出已经关闭"));
      }
      DWORD avail = 0;
      if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &avail, nullptr)) {
        DWORD err = GetLastError();
        if (err == ERROR_BROKEN_PIPE) return size_t{0};
        return Fail(SysErrorFromCode(static_cast<int>(err), "读取输出"));
      }
      if (avail == 0) {
        Sleep(10);
        continue;
      }
      DWORD got = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(n, avail));
      if (!ReadFile(out_, buf, want, &got, nullptr)) {
        DWORD err = GetLastError();
        if (err == ERROR_BROKEN_PIPE) return size_t{0};
        return Fail(SysErrorFromCode(static_cast<int>(err), "读取输出"));
      }
      return static_cast<size_t>(got);
    }
  }

  void CloseOutput() override {
    std::lock_guard lock(mu_);
    // Only the flag changes; the handle stays open until destruction, so a read in progress on
    // another thread keeps a valid handle.
    out_closed_ = true;
  }

  Result<int> Wait() override {
    if (WaitForSingleObject(process_, INFINITE) == WAIT_FAILED) {
      return Fail(LastSysError("等待进程结束"));
    }
    return ExitCode();
  }

  std::optional<int> WaitFor(std::chrono::milliseconds limit) override {
    // A negative limit waits without end and 0 only tests. A timeout and a failed wait both give
    // an empty result.
    DWORD ms = limit.count() < 0 ? INFINITE : static_cast<DWORD>(limit.count());
    if (WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) return std::nullopt;
    return ExitCode();
  }

  bool Exited() override { return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }

  Status Kill() override {
    if (Exited()) return Fail(AlreadyFinished());
    if (!TerminateProcess(process_, 1)) {
      DWORD err = GetLastError();
      if (Exited()) return Fail(AlreadyFinished());
      return Fail(SysErrorFromCode(static_cast<int>(err), "结束进程"));
    }
    return base::Ok();
  }
  Status Terminate() override { return Kill(); }

 private:
  // Call only after a wait has seen the process end; a running one would yield 259, STILL_ACTIVE.
  // Large codes turn negative: 0xC0000005 becomes -1073741819.
  int ExitCode() {
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }

  HANDLE process_;
  DWORD pid_;
  // Null unless output goes to a pipe; ReadOutput then fails at once.
  HANDLE out_;
  std::mutex mu_;
  bool out_closed_ = false;
};

}  // namespace

const Error& AlreadyFinished() {
  static const Error e = Error::Sentinel("进程已经结束");
  return e;
}

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

Result<std::unique_ptr<Process>> StartProcess(const ProcessOptions& launch) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr;
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inherit, OPEN_EXISTING, 0, nullptr);
  auto cleanup = [&] {
    if (out_r) CloseHandle(out_r);
    if (out_w) CloseHandle(out_w);
    if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  };
  switch (launch.output) {
    case ProcessOptions::Output::Pipe:
      if (!CreatePipe(&out_r, &out_w, &inherit, 0)) {
        Error e = LastSysError("创建管道");
        cleanup();
        return Fail(e);
      }
      SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
      break;
    case ProcessOptions::Output::File: {
      out_w = CreateFileW(Widen(launch.output_file).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                          launch.truncate_output_file ? CREATE_ALWAYS : OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
      if (out_w == INVALID_HANDLE_VALUE) {
        out_w = nullptr;
        Error e = LastSysError("打开", launch.output_file);
        cleanup();
        return Fail(e);
      }
      break;
    }
    case ProcessOptions::Output::Null:
      DuplicateHandle(GetCurrentProcess(), null_in, GetCurrentProcess(), &out_w, 0, TRUE,
                      DUPLICATE_SAME_ACCESS);
      break;
    case ProcessOptions::Output::Handle:
      if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(launch.output_handle),
                           GetCurrentProcess(), &out_w, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        out_w = nullptr;
        Error e = LastSysError("复制输出句柄");
        cleanup();
        return Fail(e);
      }
      break;
    case ProcessOptions::Output::Inherit:
      break;
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = launch.hide_window ? SW_HIDE : SW_SHOWNORMAL;
  if (launch.output != ProcessOptions::Output::Inherit) {
    si.dwFlags |= STARTF_USESTDHANDLES;
    si.hStdInput = null_in;
    si.hStdOutput = out_w;
    si.hStdError = out_w;
  }
  std::vector<std::string> argv;
  argv.push_back(launch.exe);
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  std::wstring cmdline = Widen(JoinWindowsArgs(argv));
  std::wstring env = BuildEnvBlock(launch);
  std::wstring exe = Widen(launch.image ? launch.image->path() : launch.exe);
  std::wstring dir = Widen(launch.work_dir);
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | (launch.hide_window ? CREATE_NO_WINDOW : 0);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, env.data(),
                           dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  if (!ok) {
    Error e = LastSysError("启动", launch.exe);
    cleanup();
    return Fail(e);
  }
  CloseHandle(pi.hThread);
  if (out_w) CloseHandle(out_w);
  out_w = nullptr;
  CloseHandle(null_in);
  null_in = INVALID_HANDLE_VALUE;
  return std::unique_ptr<Process>(new WinProcess(pi.hProcess, pi.dwProcessId, out_r));
}


namespace {

class JobGroup : public KillOnCloseGroup {
 public:
  explicit JobGroup(HANDLE job) : job_(job) {}
  ~JobGroup() override { Close(); }
  Status Add(Process& p) override {
    std::lock_guard lock(mu_);
    if (!job_) return Fail(Error("进程组已经关闭"));
    HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, static_cast<DWORD>(p.pid()));
    if (!h) return Fail(LastSysError("打开进程"));
    BOOL ok = AssignProcessToJobObject(job_, h);
    Error err = ok ? Error("") : LastSysError("把进程加入作业对象");
    CloseHandle(h);
    if (!ok) return Fail(err);
    return base::Ok();
  }
  void Close() override {
    std::lock_guard lock(mu_);
    if (job_) CloseHandle(job_);
    job_ = nullptr;
  }

 private:
  std::mutex mu_;
  HANDLE job_;
};

class HandleWatch : public ProcessWatch {
 public:
  explicit HandleWatch(HANDLE h) : h_(h) {}
  ~HandleWatch() override { CloseHandle(h_); }
  bool Wait(const base::Context& ctx) override {
    // A manual-reset event stays set, so a cancellation that comes before the wait below begins is
    // not lost.
    HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!wake) {
      // Without an event the context can only be polled, so its end is noticed within about 50 ms.
      while (!ctx.Done()) {
        if (WaitForSingleObject(h_, 50) == WAIT_OBJECT_0) return true;
      }
      return false;
    }
    bool exited = false;
    {
      base::ScopedDoneCallback on_done(ctx, [wake] { SetEvent(wake); });
      HANDLE both[2] = {h_, wake};
      // If both are signaled the lower index is returned, so an exit wins over a cancellation.
      DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
      exited = (r == WAIT_OBJECT_0);
    }
    CloseHandle(wake);
    return exited;
  }

 private:
  HANDLE h_;
};

}  // namespace

Result<std::unique_ptr<KillOnCloseGroup>> NewKillOnCloseGroup() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return Fail(LastSysError("创建作业对象"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    Error e = LastSysError("配置作业对象");
    CloseHandle(job);
    return Fail(e);
  }
  return std::unique_ptr<KillOnCloseGroup>(new JobGroup(job));
}

Result<std::unique_ptr<ProcessWatch>> WatchProcess(int pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return Fail(LastSysError("打开进程"));
  return std::unique_ptr<ProcessWatch>(new HandleWatch(h));
}

Result<std::unique_ptr<ProcessWatch>> WatchParentProcess(int pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return Fail(LastSysError("打开进程"));
  // A process ID is reused once its process is gone; one created after us
  // cannot be the one that started us.
  FILETIME parent_created, ours_created, t1, t2, t3;
  bool ok = GetProcessTimes(h, &parent_created, &t1, &t2, &t3) &&
            GetProcessTimes(GetCurrentProcess(), &ours_created, &t1, &t2, &t3);
  if (!ok || CompareFileTime(&parent_created, &ours_created) > 0 ||
      WaitForSingleObject(h, 0) == WAIT_OBJECT_0) {
    CloseHandle(h);
    return Fail(Error("父进程已经退出"));
  }
  return std::unique_ptr<ProcessWatch>(new HandleWatch(h));
}

}  // namespace velquora::platform
