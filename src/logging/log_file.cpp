#include "logging/log_file.h"

namespace velquora::logging {

std::shared_ptr<LogFile> LogFile::Open(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  bool existed = fs::exists(path, ec);
  auto f = std::make_shared<LogFile>();
  f->out_.open(path, std::ios::out | std::ios::app | std::ios::binary);
  if (!f->out_.is_open()) return nullptr;
  if (!existed) {
    // New files are the owner's alone; an existing file keeps what it has.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
  }
  return f;
}

void LogFile::Write(std::string_view data) {
  if (!out_.is_open()) return;
  out_.write(data.data(), static_cast<std::streamsize>(data.size()));
  out_.flush();
  out_.clear();
}

void LogFile::Close() {
  if (out_.is_open()) out_.close();
}

}  // namespace velquora::logging
