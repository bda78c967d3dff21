#include "logging/prune.h"

#include <filesystem>

#include "base/local_time.h"
#include "base/utf8_path.h"

namespace velquora::logging {

void PruneOldLogs(const std::string& dir, base::TimePoint now, int days) {
  namespace fs = std::filesystem;
  const base::TimePoint cutoff = base::AddLocalDays(now, -days);
  std::error_code ec;
  fs::directory_iterator it(base::UTF8Path(dir), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code eec;
    // A symbolic link is judged (and removed) as itself, never its target.
    if (fs::is_directory(entry.symlink_status(eec))) continue;
    std::string name = base::PathUTF8(entry.path().filename());
    if (!name.starts_with("app-") || !name.ends_with(".log")) continue;
    fs::file_time_type mtime = fs::last_write_time(entry.path(), eec);
    if (eec) continue;
    auto modified = std::chrono::file_clock::to_sys(mtime);
    if (modified > cutoff) continue;
    fs::remove(entry.path(), eec);
  }
}

}  // namespace velquora::logging
