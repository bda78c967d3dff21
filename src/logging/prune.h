// Removal of old daily log files. Internal to the logging module.
#pragma once

#include <string>

#include "base/clock.h"

namespace velquora::logging {

inline constexpr int kLogRetentionDays = 7;

// Deletes files in dir named app-*.log whose modification time is not after
// `now` minus `days` calendar days (local time). Directories, other names and
// entries whose information cannot be read are left alone; an unreadable
// directory and failed deletions are ignored.
void PruneOldLogs(const std::string& dir, base::TimePoint now, int days);

}  // namespace velquora::logging
