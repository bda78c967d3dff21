// Supervisor: owns the proxy core process.
//
// Each Start picks two fresh loopback ports and a fresh controller secret,
// rewrites the cached profile for them, writes config.yaml, lets the core
// test the file, starts the core (directly as a hidden child in a
// kill-on-close group, or through the elevated core host for the virtual
// adapter) and waits until the controller on its port answers with that
// secret (a port that merely accepts connections may be another program's
// that took it after it was picked). A failed start is retried twice with
// new ports; the last 500 lines of the core's
// output are kept for diagnostics; Stop ends the core: on POSIX with SIGTERM
// first, so a core holding routes for the virtual adapter can remove them,
// and SIGKILL only when it has not ended 2 s later (waited on the clock).
//
// Called by the session orchestrator (Start, Stop, Running, Endpoint,
// MixedPort) and by the diagnostic report (RecentLog). Start and Stop are
// serialised by the operation lock; Running, Endpoint and MixedPort take only
// the state lock and never wait for a start. The state lock is never held
// while waiting for a process, stopping the log tail, or logging (outside the
// reaper).
//
// Platform adaptations: paths are joined with the native separator; on Linux
// the core file is "mihomo", the elevated launch goes through pkexec with an
// argument vector, and there is no window to hide.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/notification.h"
#include "base/task_group.h"
#include "core/errors.h"
#include "core/rewrite.h"
#include "logging/logging.h"
#include "platform/elevation.h"
#include "platform/process.h"
#include "platform/stop_event.h"

namespace velquora::core {

struct StartOptions {
  std::optional<TUNOptions> TUN;  // present: run elevated with the virtual adapter
  std::optional<DNSRelayOptions> DNSRelay;
};

// Stack "gvisor", DNS hijack "any:53".
TUNOptions DefaultTUNOptions();

// The reason the core's test run gives: the msg= text of the first
// level=error line, else the last non-empty line, else "内核未给出原因".
std::string FirstErrorLine(std::string_view output);

// Whether the core's output says a listen address it wanted is held by
// another program: the system's own text for the error, as the core prints
// it (English on both systems, or the localized Windows message in Chinese),
// or the error's number where the system has no text for it.
bool ReportsPortTaken(std::string_view output);

// Follows a log file that another process writes (the elevated host's
// core.log): every 300 ms on the clock, until ctx ends, emits the lines added
// since the last look; a file that shrank was truncated and is read again
// from its start.
void FollowLog(const base::Context& ctx, base::Clock& clock, const std::string& path,
               const std::function<void(std::string_view)>& emit);

// Where the core and its files are (the directory layout's CoreExe,
// CoreHomeDir, CoreConfig and GeoIP).
struct SupervisorPaths {
  std::string ExePath;   // the core executable
  std::string HomeDir;   // the core's home (-d), also where core.log goes
  std::string CfgPath;   // config.yaml
  std::string GeoIPSrc;  // the GeoIP database to install into HomeDir
};

struct SupervisorOptions {
  // Launches the elevated host; the platform's real elevation when null.
  std::shared_ptr<platform::Elevator> elevator;
  // The program started in core-host mode; our own executable when empty.
  std::string host_exe;
  base::Clock* clock = nullptr;  // SystemClock() when null
  // Picks a free loopback port; platform::FreeLoopbackPort when empty (tests
  // hand out ports they have already taken).
  std::function<base::Result<int>()> free_port;
  // Called after the configuration check and before the launch of each
  // attempt, with the attempt's ports (tests take a port away here).
  std::function<void(int controller, int mixed)> before_launch;
};

class Supervisor {
 public:
  explicit Supervisor(SupervisorPaths paths, std::optional<logging::Logger> log = std::nullopt,
                      SupervisorOptions options = {});
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  base::Status Start(const base::Context& ctx, std::string_view profile, const StartOptions& opts);
  void Stop();
  bool Running();
  std::pair<int, std::string> Endpoint();
  int MixedPort();
  std::vector<std::string> RecentLog() const;
  // Process ID of the directly started core, 0 when none (diagnostics, tests).
  int CorePid();

 private:
  struct ElevatedRun;

  base::Status Attempt(const base::Context& ctx, std::string_view profile, const StartOptions& opts);
  base::Result<std::pair<int, int>> AllocatePorts();
  base::Status Validate(const base::Context& ctx);
  base::Status LaunchDirect();
  base::Status LaunchElevated(const base::Context& ctx);
  base::Status EndLingeringHost();
  // Until the core's own controller answers on port (with this run's
  // secret), the core exits, or five seconds pass.
  base::Status WaitForController(const base::Context& ctx, int port, const std::string& secret);
  void Terminate();
  void PumpOutput(std::shared_ptr<platform::Process> proc);
  void Reap(std::shared_ptr<platform::Process> proc, std::shared_ptr<base::Notification> exited);
  void TailLog(const base::Context& ctx, std::string path);
  void ReapElevated(std::shared_ptr<ElevatedRun> run, std::shared_ptr<base::Notification> exited);
  base::Result<platform::StopEvent*> StopEventOnce();

  const std::string exe_path_;
  const std::string home_dir_;
  const std::string cfg_path_;
  const std::string geoip_src_;
  logging::Logger log_;
  SupervisorOptions options_;
  base::Clock& clock_;

  std::mutex op_mu_;
  mutable std::mutex mu_;
  std::shared_ptr<platform::Process> cmd_;
  std::unique_ptr<platform::KillOnCloseGroup> job_;
  std::shared_ptr<ElevatedRun> elevated_;
  // A host that did not end when told to: no new one starts while it runs.
  std::shared_ptr<ElevatedRun> lingering_;
  // The direct core that Terminate asked to stop: its exit is no surprise.
  const platform::Process* stop_requested_ = nullptr;
  base::ContextPtr tail_stop_;
  int port_ = 0;
  std::string secret_;
  int mixed_ = 0;
  // Notified when the current core process has exited.
  std::shared_ptr<base::Notification> exited_;
  // Set by the controller wait while it pauses between probes; the output
  // pump cancels it when the core writes, so the port is probed again as soon
  // as the core reports its listeners instead of at the end of the pause.
  std::shared_ptr<base::Context> output_wake_;
  std::shared_ptr<logging::Ring> log_tail_;

  std::mutex event_mu_;
  bool event_tried_ = false;
  std::unique_ptr<platform::StopEvent> stop_event_;
  std::optional<base::Error> event_error_;

  // Pumps, reapers, tails: joined when the supervisor is destroyed.
  base::TaskGroup tasks_;
};

}  // namespace velquora::core
