// The elevated core host: a second instance of the program, started with
// administrator rights for the virtual adapter, that only runs the core.
//
// Client side (the supervisor) builds the host's arguments with HostArgs;
// the process entry recognises host mode with ParseHostArgs and calls
// RunHost, which validates the arguments (only a file named as the core
// executable inside the given working directory is ever run), runs the core
// in a kill-on-close group with its output in core.log, and ends it when the
// stop event is set, when the unelevated program dies, or when the core
// exits. In host mode nothing else runs: core.log is the host's only record.
//
// Platform adaptations: on Linux the core file name is "mihomo", the "outside
// the working directory" test uses the native separator, and the arguments
// reach the host as an argument vector (no command-line quoting).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velquora::core {

struct HostOptions {
  int ParentPID = 0;
  std::string CorePath;
  std::string WorkDir;
  std::string ConfigPath;
  std::string LogPath;
  std::string StopEvent;
};

// The seven host arguments in order.
std::vector<std::string> HostArgs(int parent_pid, const std::string& core, const std::string& dir,
                                  const std::string& config, const std::string& log,
                                  const std::string& stop_event);

// Recognises host mode and fills the options from the arguments after the
// program name.
HostOptions ParseHostArgs(const std::vector<std::string>& args, bool* is_host);

// The first validation failure, or success.
base::Status ValidateHostOptions(const HostOptions& opts);

base::Status RunHost(const HostOptions& opts);

// Appends one note line ("time=... level=error msg=...") to the log file.
void AppendHostNote(const std::string& log_path, const std::string& msg);

}  // namespace velquora::core
