// Ring: the last lines of a log kept in memory, for the diagnostic report
// and the log view. Written by the logging sinks and by the supervisor's
// reader of the core's output; read as a snapshot. Never blocks on I/O.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velquora::logging {

// Fixed-capacity ring of recent lines (800 for the application log, 500 for
// the core's output).
class Ring {
 public:
  explicit Ring(int capacity);
  // Strips trailing line feeds, splits at line feeds, pushes every non-empty
  // piece. Returns data.size().
  size_t Write(std::string_view data);
  // Oldest first; the caller owns the copy.
  std::vector<std::string> Snapshot() const;

 private:
  void Push(std::string line);
  mutable std::mutex mu_;
  std::vector<std::string> items_;
  size_t next_ = 0;
  bool full_ = false;
};

std::shared_ptr<Ring> NewRing(int capacity);

}  // namespace velquora::logging
