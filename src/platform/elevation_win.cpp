/*
 * Starts a program elevated through the shell's "runas" verb and wraps the returned process handle
 * for watching. Launch builds the wide command line, makes the blocking call and sorts the outcome
 * into canceled, system error, no handle, or a HandleProcess that owns the handle. Both factories
 * return the same elevator.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/elevation.h"
#include "platform/process.h"
#include "platform/sys_error.h"
#include "platform/utf16_win.h"

namespace velquora::platform {

namespace {

class HandleProcess : public ElevatedProcess {
 public:
  HandleProcess(HANDLE h, int pid) : h_(h), pid_(pid) {}
  // Closing the handle only ends the watching; the process itself runs on.
  ~HandleProcess() override { CloseHandle(h_); }
  int pid() const override { return pid_; }
  bool WaitFor(std::chrono::milliseconds limit) override {
    // `limit` must be at least 0 and below 0xFFFFFFFF ms, the value the API reads as INFINITE.
    return WaitForSingleObject(h_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  }
  // A zero wait polls: a timeout means the process has not ended. A failed wait is not a timeout
  // and so reads as not running.
  bool Running() override { return WaitForSingleObject(h_, 0) == WAIT_TIMEOUT; }

 private:
  HANDLE h_;
  int pid_;
};

class RunasElevator : public Elevator {
 public:
  // ShellExecuteExW returns once the UAC prompt was answered; the host's
  // standard output is not ours to read, so there is no ready line here.
  base::Result<std::unique_ptr<ElevatedProcess>> Launch(const base::Context&, const std::string& exe,
                                                        const std::vector<std::string>& args,
                                                        std::string_view) override {
    // `info` holds bare pointers into these two strings, so they must stay alive and unchanged
    // until the call returns.
    std::wstring file = Widen(exe);
    std::wstring params = Widen(JoinWindowsArgs(args));
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;  // 112 on x86-64
    // The first flag makes the call fill in hProcess and leaves closing it to us; the second
    // suppresses error boxes, not the UAC prompt.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.hwnd = nullptr;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = params.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info)) {
      // Read at once, before another call can replace the thread's last error.
      DWORD err = GetLastError();
      if (err == ERROR_CANCELLED) return base::Fail(ErrElevationCanceled());
      return base::Fail(SysErrorFromCode(static_cast<int>(err), "ShellExecuteExW"));
    }
    if (!info.hProcess) return base::Fail(ErrElevationNoHandle());
    int pid = static_cast<int>(GetProcessId(info.hProcess));
    return std::unique_ptr<ElevatedProcess>(new HandleProcess(info.hProcess, pid));
  }
};

}  // namespace

std::unique_ptr<Elevator> NewSystemElevator() { return std::make_unique<RunasElevator>(); }

// The search path has no meaning for runas and is ignored.
std::unique_ptr<Elevator> NewPkexecElevator(std::string) { return std::make_unique<RunasElevator>(); }

}  // namespace velquora::platform
