// The daily log file: opened for append, written one record at a time and
// flushed, so a crash loses at most the record being written. Internal to
// the logging module; the caller serialises access.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

namespace velquora::logging {

class LogFile {
 public:
  // Opens (creating with owner-only permission when missing) for append.
  // Returns null when the file cannot be opened.
  static std::shared_ptr<LogFile> Open(const std::filesystem::path& path);

  // Write failures are ignored: the ring already holds the record.
  void Write(std::string_view data);
  void Close();

 private:
  std::ofstream out_;
};

}  // namespace velquora::logging
