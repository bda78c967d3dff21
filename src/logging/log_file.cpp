#include "logging/log_file.h"

#include "base/error.h"
#include "base/utf8_path.h"
#include "platform/file_ops.h"

namespace velquora::logging {

std::shared_ptr<LogFile> LogFile::Open(const std::filesystem::path& path) {
  // A new file is created owner-only in the one call that creates it (0600 on
  // POSIX), so no other user can open it in between; an existing file keeps
  // the permission it has.
  auto created = platform::File::CreateExclusive(base::PathUTF8(path));
  if (created) {
    (void)created->Close();
  } else if (const base::SysError* sys = created.error().As<base::SysError>();
             sys == nullptr || !platform::IsExistCode(sys->code)) {
    return nullptr;
  }
  auto f = std::make_shared<LogFile>();
  f->out_.open(path, std::ios::out | std::ios::app | std::ios::binary);
  if (!f->out_.is_open()) return nullptr;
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
