// Starting a second instance of the program with administrator rights.
//
// Launch returns only once the user has answered the authentication, so the
// caller's own time limits (the supervisor's controller wait) start after the
// prompt, however long the user takes to type a password.
//
// Windows: ShellExecuteExW with the verb "runas" (the UAC prompt), no UI on
// errors, hidden. The call itself returns once the prompt was answered; the
// user declining it is ErrElevationCanceled().
// Linux: pkexec (found on PATH) runs the program as root after polkit's
// authentication dialog; arguments travel as an argument vector, never as a
// shell line. `exe` must be a full path: the installed package's polkit
// action (the client's own Chinese prompt, the answer kept for a few
// minutes) is picked by pkexec for exactly that path and first argument. pkexec returns nothing while its dialog is open and, once
// approved, execs the program in its own place, so its standard output
// becomes the program's. That pipe is the ready signal: Launch reads it until
// the program writes `ready_line` (approved, and the program is up) or the
// pipe ends, when pkexec's exit status says what happened: 126 the dialog was
// dismissed (ErrElevationCanceled), 127 not authorised or no authentication
// agent to ask with (ErrElevationUnavailable); any other end is the program's
// own failure, with the last line it wrote as the error text. A pipe was chosen over a
// file written by the elevated program: it needs no shared directory, cannot
// be forged by another user, and ends by itself when the program dies.
// Tests and development use the unelevated launcher, which starts the same
// command line as an ordinary child, ready line included, so the whole host
// path runs here.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velquora::platform {

// A process started through an Elevator: enough to watch and wait for it.
class ElevatedProcess {
 public:
  virtual ~ElevatedProcess() = default;
  virtual int pid() const = 0;
  // True when the process exited within `limit`.
  virtual bool WaitFor(std::chrono::milliseconds limit) = 0;
  virtual bool Running() = 0;
};

// The user dismissed the elevation prompt.
const base::Error& ErrElevationCanceled();
// No prompt could be shown, or the user may not elevate (pkexec 127).
const base::Error& ErrElevationUnavailable();
// The launch succeeded but gave no process handle to watch.
const base::Error& ErrElevationNoHandle();

class Elevator {
 public:
  virtual ~Elevator() = default;
  // See the header comment. Ending ctx while the prompt is open abandons it.
  virtual base::Result<std::unique_ptr<ElevatedProcess>> Launch(
      const base::Context& ctx, const std::string& exe, const std::vector<std::string>& args,
      std::string_view ready_line) = 0;
};

// The platform's real elevation (runas / pkexec).
std::unique_ptr<Elevator> NewSystemElevator();
// pkexec looked up in `search_path` (a PATH value) instead of PATH (tests
// put a stand-in there). Linux only.
std::unique_ptr<Elevator> NewPkexecElevator(std::string search_path);
// Starts the command unelevated (tests, development).
std::unique_ptr<Elevator> NewUnelevatedLauncher();

class Process;
// For the backends: starts `exe args` as a child that does not die with us
// (as an elevated process would not), reads its output until `ready_line`,
// and returns it once that came. When the output ends first, `on_exit` turns
// the exit status and the output into the error (a null `on_exit` gives the
// output, or the status when there was none).
using ElevationExit = std::function<base::Error(int status, const std::string& output)>;
base::Result<std::unique_ptr<ElevatedProcess>> LaunchAndAwaitReady(
    const base::Context& ctx, const std::string& exe, const std::vector<std::string>& args,
    std::string_view ready_line, const ElevationExit& on_exit);

// Joins arguments by the Windows command-line quoting rules: an argument
// that is empty or contains a space, tab or quote is quoted, with the
// backslashes before a quote (and before the closing quote) doubled.
std::string JoinWindowsArgs(const std::vector<std::string>& args);

}  // namespace velquora::platform
