// Child processes, kill-on-close groups and watching other processes.
//
// Used by the core supervisor (the proxy core as a hidden child whose output
// is pumped into a ring), by the elevated core host (the core in a group that
// dies with the host) and by tests that run helper programs.
//
// Kill-on-close guarantee:
//   Windows: a job object with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE. When its
//   last handle closes - Close(), or the system closing it because this
//   process died - every process in it is killed.
//   Linux: every child is started by one long-lived spawner thread with
//   PR_SET_PDEATHSIG(SIGKILL) set between fork and exec (the signal follows
//   the death of the forking *thread*, so that thread never exits), in its own
//   process group. The race where this process dies before the child has set
//   the flag is closed by the child comparing getppid() with the parent's pid
//   after prctl and exiting if they differ. Close() kills the whole process
//   group of each member.
//
// Nothing here logs.
#pragma once

#include <cstdint>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace velquora::platform {

class ExecImage;  // platform/host_files.h

struct ProcessOptions {
  std::string exe;                // absolute path
  std::vector<std::string> args;  // arguments after the program name
  std::string work_dir;           // "" keeps ours
  enum class Output {
    Inherit,  // share our standard output and error
    Pipe,     // standard output and error together on one pipe we read
    File,     // both appended to/into output_file
    Null,     // discarded
    Handle,   // both to output_handle, an open file the caller keeps
  };
  Output output = Output::Pipe;
  std::string output_file;  // for Output::File: opened by the caller's rules (see truncate)
  bool truncate_output_file = true;
  int output_file_perm = 0600;
  intptr_t output_handle = -1;  // for Output::Handle: a descriptor (POSIX) or HANDLE (Windows)
  // When set, the process runs this sealed image instead of the file `exe`
  // (which then only names the program, argv[0]). Must outlive StartProcess.
  const ExecImage* image = nullptr;
  // No console window (Windows: SW_HIDE and CREATE_NO_WINDOW). No effect on Linux.
  bool hide_window = true;
  // Linux: the child gets SIGKILL when this process dies (the default). The
  // launcher that stands in for elevation turns it off so the host lives on
  // its own, as an elevated process does.
  bool die_with_parent = true;
  // Extra environment variables ("NAME", "value") on top of ours.
  std::vector<std::pair<std::string, std::string>> env;
};

class Process {
 public:
  virtual ~Process() = default;
  virtual int pid() const = 0;

  // Reads from the output pipe (Output::Pipe only). Returns 0 at end of
  // output. Blocks; ends with an error after CloseOutput from another thread.
  virtual base::Result<size_t> ReadOutput(char* buf, size_t n) = 0;
  virtual void CloseOutput() = 0;

  // Blocks until the process exits; returns its exit status (on Linux a
  // process killed by signal N reports 128 + N). Safe to call from several
  // threads; every caller gets the same status.
  virtual base::Result<int> Wait() = 0;
  // Like Wait, but gives up after `limit`; nullopt on time-out.
  virtual std::optional<int> WaitFor(std::chrono::milliseconds limit) = 0;
  virtual bool Exited() = 0;

  // Kills the process (SIGKILL / TerminateProcess). Killing a process that has
  // already exited returns an error for which Is(err, AlreadyFinished()).
  virtual base::Status Kill() = 0;
  // Asks the process to end, so it can undo what it set up (SIGTERM). Windows
  // has no such request for a windowless process: there it is Kill().
  virtual base::Status Terminate() = 0;
};

const base::Error& AlreadyFinished();

// Starts the process. Errors wrap the system error.
base::Result<std::unique_ptr<Process>> StartProcess(const ProcessOptions& launch);

struct RunResult {
  int exit_code = 0;
  std::string output;  // standard output and error together
};

// Runs the process to completion with its output collected (output mode is
// forced to Output::Pipe). The process is killed when ctx ends; the result then
// carries whatever exit status the killed process reported.
base::Result<RunResult> RunProcess(const base::Context& ctx, ProcessOptions launch);

// A set of processes that die together when the group is closed or when this
// process dies.
class KillOnCloseGroup {
 public:
  virtual ~KillOnCloseGroup() = default;  // closes
  virtual base::Status Add(Process& p) = 0;
  // Kills every member. Idempotent.
  virtual void Close() = 0;
};

base::Result<std::unique_ptr<KillOnCloseGroup>> NewKillOnCloseGroup();

// Waits for another process (not necessarily our child) to exit.
class ProcessWatch {
 public:
  virtual ~ProcessWatch() = default;
  // Blocks until the process has exited (true) or ctx is done (false).
  virtual bool Wait(const base::Context& ctx) = 0;
};

// Opens the process for watching; fails when it does not exist or cannot be
// opened (Windows: OpenProcess with SYNCHRONIZE; Linux: pidfd_open, or
// polling where that is missing).
base::Result<std::unique_ptr<ProcessWatch>> WatchProcess(int pid);

// Like WatchProcess for the process that started us, and fails when that
// one is already gone, including when `pid` now names another process:
// Linux compares with getppid() after opening; Windows requires the process
// to have been created before us and to be still running.
base::Result<std::unique_ptr<ProcessWatch>> WatchParentProcess(int pid);

int CurrentProcessId();

}  // namespace velquora::platform
