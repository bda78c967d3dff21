// Where records go: the process-wide sink set that Setup installs and every
// Logger resolves when it logs. Internal to the logging module.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "logging/log_file.h"
#include "logging/logging.h"

namespace velquora::logging {

struct Sinks {
  // Serialises formatting and writing of whole records, so lines never
  // interleave and the ring and the file see the same order.
  std::mutex mu;
  int min_level = static_cast<int>(Level::kInfo);
  // Until Setup runs, records go to standard error.
  bool installed = false;
  std::shared_ptr<Ring> ring;
  std::shared_ptr<LogFile> file;  // null when no file could be opened
  std::map<uint64_t, std::shared_ptr<Ring>> captures;
  uint64_t next_capture_id = 1;

  // Lock-free copies for the disabled-level fast path.
  std::atomic<int> min_level_hint{static_cast<int>(Level::kInfo)};
  std::atomic<int> capture_count{0};
};

Sinks& GlobalSinks();

}  // namespace velquora::logging
