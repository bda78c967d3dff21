#include <chrono>

#include "base/local_time.h"
#include "base/utf8_path.h"
#include "logging/log_file.h"
#include "logging/logging.h"
#include "logging/prune.h"
#include "logging/sinks.h"

namespace velquora::logging {

SetupResult Setup(const std::string& dir, Level min_level, int capacity) {
  auto ring = NewRing(capacity);
  std::shared_ptr<LogFile> file;
  if (!dir.empty()) {
    auto now = std::chrono::system_clock::now();
    // The name is fixed now: a run past midnight keeps its start day's file.
    std::string name = "app-" + base::FormatDateCompact(base::ToLocal(now)) + ".log";
    file = LogFile::Open(base::UTF8Path(dir) / base::UTF8Path(name));
    // Today's file exists by now and is recent, so pruning never takes it.
    PruneOldLogs(dir, now, kLogRetentionDays);
  }

  Sinks& s = GlobalSinks();
  {
    std::lock_guard lock(s.mu);
    s.installed = true;
    s.ring = ring;
    s.file = file;
    s.min_level = static_cast<int>(min_level);
    s.min_level_hint.store(static_cast<int>(min_level));
  }

  auto close = [file] {
    if (!file) return;
    Sinks& sinks = GlobalSinks();
    std::lock_guard lock(sinks.mu);
    file->Close();
  };
  return SetupResult{ring, close};
}

}  // namespace velquora::logging
