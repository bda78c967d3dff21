// The diagnostic report: one plain-text file a user can send to support, with
// the version and platform, the application state, the system proxy
// settings, the recent application log and the recent proxy-core log, every
// value from outside passed through one Sanitizer (sanitizer.h).
//
// Called by the process entry, which fills a Source and runs Export into
// DefaultDir(layout.LogDir) when the page asks for the report (the bridge's
// ExportDiagnostics hook). The report is built on the calling thread; the
// sources take their own locks. Only the file write can fail.
//
// Never writes anything but the report, and never writes an unsanitized
// value from the state, the proxy settings or the logs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/state.h"
#include "base/clock.h"
#include "base/error.h"
#include "sysproxy/manager.h"

namespace velquora::diag {

// What the report reads. Every function may be left empty: its part of the
// report then says the data is missing.
struct Source {
  // The current application state (App::State).
  std::function<app::State()> State;
  // Recent application log lines, oldest first (the logging ring's Snapshot).
  std::function<std::vector<std::string>()> AppLog;
  // Recent output lines of the proxy core, oldest first (Supervisor::RecentLog).
  std::function<std::vector<std::string>()> CoreLog;
  // The system proxy settings as they are now (sysproxy::Manager::Current).
  std::function<base::Result<sysproxy::Settings>()> ProxySettings;
};

// The report's text; the clock gives the generation time.
std::string Build(const Source& src, base::Clock& clock = base::SystemClock());

// The report's file name for a local time: "velquora-diag-YYYYMMDD-HHMMSS.txt".
std::string FileName(base::TimePoint t);

// Builds the report and writes it atomically, mode 0600, into dir as
// FileName(now). Returns the file's path, or "diag: 写入诊断日志失败: <cause>".
base::Result<std::string> Export(const Source& src, const std::string& dir,
                                 base::Clock& clock = base::SystemClock());

// Where Export writes: the "Desktop" folder of the user's home directory when
// it is a directory, else log_dir.
std::string DefaultDir(const std::string& log_dir);

}  // namespace velquora::diag
