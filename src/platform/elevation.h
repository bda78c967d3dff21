// Starting a second instance of the program with administrator rights.
//
// Windows: ShellExecuteExW with the verb "runas" (the UAC prompt), no UI on
// errors, hidden; the user declining the prompt is ElevationCancelled().
// Linux: pkexec runs the program as root after polkit's authentication
// dialog; arguments travel as an argument vector, never as a shell line.
// Tests and development use the unelevated launcher, which starts the same
// command line as an ordinary child so the whole host path runs here.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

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

// The user declined the elevation prompt.
const base::Error& ElevationCancelled();
// The launch succeeded but gave no process handle to watch.
const base::Error& ElevationNoHandle();

class Elevator {
 public:
  virtual ~Elevator() = default;
  virtual base::Result<std::unique_ptr<ElevatedProcess>> Launch(
      const std::string& exe, const std::vector<std::string>& args) = 0;
};

// The platform's real elevation (runas / pkexec).
std::unique_ptr<Elevator> NewSystemElevator();
// Starts the command unelevated (tests, development).
std::unique_ptr<Elevator> NewUnelevatedLauncher();

class Process;
// For the backends: an ElevatedProcess over a child started by StartProcess.
std::unique_ptr<ElevatedProcess> ChildAsElevated(std::unique_ptr<Process> p);

// Joins arguments by the Windows command-line quoting rules: an argument
// that is empty or contains a space, tab or quote is quoted, with the
// backslashes before a quote (and before the closing quote) doubled.
std::string JoinWindowsArgs(const std::vector<std::string>& args);

}  // namespace velquora::platform
