// The elevated core host: a second instance of the program, started with
// administrator rights for the virtual adapter, that only runs the core.
//
// Client side (the supervisor) builds the host's arguments with HostArgs;
// the process entry recognises host mode with ParseHostArgs and calls
// RunHost. In host mode nothing else runs: core.log is the host's only
// record, and its standard output carries one line for the client (below).
//
// The host runs as root / administrator, but every file it is pointed at
// lives in the user's data directory, which any program of the user can
// change. So the host never executes, reads as configuration, or writes
// through anything the user could change after the host checked it:
//  - The core it runs is the payload built into the program: the file named
//    by --core (exactly "mihomo" / "mihomo.exe", inside --dir, not a link)
//    is copied into a sealed image, and the SHA-256 of the sealed bytes must
//    equal the payload digest compiled into the program. Those sealed bytes
//    are what runs (platform/host_files.h).
//  - The configuration is read once, must hold the local-only settings the
//    client's rewrite put there (CheckLocalOnlyConfig), and is handed to the
//    core in a fresh directory only the host can write, which is also the
//    core's home; the GeoIP database is copied there after the same digest
//    check. The directory is removed when the host ends.
//  - core.log is created by the client; the host only appends to it when it
//    is a regular file, not a link, owned by the invoking user.
//  - A parent that is already gone (or whose process ID now names another
//    process) means nobody could ever stop the core: the host refuses to
//    start it.
// Any refusal is noted in core.log (when that is usable), returned as the
// host's error and printed by the entry on standard error, which reaches the
// client through the elevation step.
//
// Platform adaptations: on Linux the core file name is "mihomo", names are
// compared exactly (no case folding on either platform), the "outside the
// working directory" test uses the native separator, and the arguments reach
// the host as an argument vector (no command-line quoting).
#pragma once

#include <ostream>
#include <string>
#include <string_view>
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

// What the host checks the files against: the payload digests built into
// the program (lower-case hexadecimal SHA-256 of the uncompressed files).
struct HostTrust {
  std::string CoreSHA256;
  std::string GeoIPSHA256;
};

// Written on the host's standard output, as one line, once the core runs.
// The elevation step waits for it: it means the authentication was answered
// and the host is running.
inline constexpr std::string_view kHostReadyLine = "core-host: 内核已启动";

// The seven host arguments in order.
std::vector<std::string> HostArgs(int parent_pid, const std::string& core, const std::string& dir,
                                  const std::string& config, const std::string& log,
                                  const std::string& stop_event);

// Recognises host mode and fills the options from the arguments after the
// program name.
HostOptions ParseHostArgs(const std::vector<std::string>& args, bool* is_host);

// The first validation failure of the arguments, or success.
base::Status ValidateHostOptions(const HostOptions& opts);

// Success when the configuration opens no listener but the mixed port and a
// controller on 127.0.0.1 with a secret; otherwise the offending key.
base::Status CheckLocalOnlyConfig(std::string_view config);

// Runs the host until the stop event, the parent's death or the core's exit.
// `ready` (may be null) receives kHostReadyLine once the core has started.
base::Status RunHost(const HostOptions& opts, const HostTrust& trust, std::ostream* ready);

}  // namespace velquora::core
