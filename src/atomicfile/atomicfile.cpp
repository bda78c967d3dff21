/*
 * Replaces a file by writing a temporary one beside it and renaming that over the destination. The
 * public functions pass the system clock to their internal counterparts, where it paces the
 * retries. The producer writes through a thin adapter around the open temporary, which is then
 * flushed, closed, given its permissions and renamed, in that order. A guard deletes the temporary
 * if any step fails, so an error leaves the previous destination in place.
 */
#include "atomicfile/atomicfile.h"

#include <filesystem>
#include <random>
#include <string>

#include "atomicfile/retry.h"
#include "base/utf8_path.h"
#include "platform/file_ops.h"
#include "platform/sys_error.h"

namespace velquora::atomicfile {
namespace {

using platform::File;

// Exclusive creation gives up after this many name collisions, as a sign
// that something other than chance is at work.
constexpr int kMaxNameAttempts = 10000;

uint32_t NextRandom() {
  // One generator per thread needs no lock. Two threads or processes drawing the same number do no
  // harm, because exclusive creation refuses the second and CreateTemp draws again.
  thread_local std::mt19937 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937(seq);
  }();
  return rng();
}

class FileWriter final : public Writer {
 public:
  explicit FileWriter(File& f) : file_(f) {}
  base::Status Write(std::string_view data) override { return file_.Write(data); }

 private:
  File& file_;
};

// Deletes the temporary file on every path that does not end in the rename.
class TempGuard {
 public:
  // Holds a reference to the caller's File, so the guard must be declared after it and be
  // destroyed first.
  TempGuard(File& file, std::string path) : file_(file), path_(std::move(path)) {}
  ~TempGuard() {
    if (committed_) return;
    // Closed before removal, since Windows can refuse to delete a file that is still open.
    if (file_.is_open()) (void)file_.Close();
    (void)platform::RemoveFile(path_);
  }
  void Commit() { committed_ = true; }

 private:
  File& file_;
  std::string path_;
  bool committed_ = false;
};

// The temporary shares the destination's directory so that the rename stays within one file
// system.
base::Result<File> CreateTemp(const std::string& dir_utf8, const std::filesystem::path& dir,
                              const std::string& base) {
  base::Error last("");
  for (int i = 0; i < kMaxNameAttempts; ++i) {
    std::string name = base + ".tmp-" + std::to_string(NextRandom());
    std::string tmp = dir_utf8.empty() ? name : base::PathUTF8(dir / base::UTF8Path(name));
    auto f = File::CreateExclusive(tmp);
    if (f) return f;
    last = f.error();
    const base::SysError* sys = last.As<base::SysError>();
    // Only a name collision is worth another number; any other error would recur, so it is
    // returned at once.
    if (sys == nullptr || !platform::IsExistCode(sys->code)) break;
  }
  return base::Fail(last);
}

}  // namespace

namespace internal {

base::Status WriteFrom(base::Clock& clock, const std::string& path, const Producer& produce, int perm) {
  std::filesystem::path dest;
  std::string dir_utf8, base;
  try {
    dest = base::UTF8Path(path);
    dir_utf8 = base::PathUTF8(dest.parent_path());
    base = base::PathUTF8(dest.filename());
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("创建临时文件: {}", base::Error(e.what())));
  }

  if (!dir_utf8.empty()) {
    if (auto st = platform::MkdirAll(dir_utf8, 0755); !st) {
      return base::Fail(base::Errorf("创建目录 {}: {}", dir_utf8, st.error()));
    }
  }

  auto created = CreateTemp(dir_utf8, dest.parent_path(), base);
  if (!created) return base::Fail(base::Errorf("创建临时文件: {}", created.error()));
  File file = std::move(*created);
  // Kept apart from the File because the permissions and the rename need the path after Close.
  const std::string tmp = file.path();
  TempGuard guard(file, tmp);

  FileWriter writer(file);
  // Calling an empty std::function would throw; here it becomes an error and the guard removes the
  // temporary.
  if (!produce) return base::Fail(base::Errorf("写入临时文件: {}", base::Error("没有内容生成函数")));
  if (auto st = produce(writer); !st) {
    return base::Fail(base::Errorf("写入临时文件: {}", st.error()));
  }
  // Flushed before the rename, so that after a power loss the final name does not point at
  // unwritten content.
  if (auto st = file.Sync(); !st) return base::Fail(base::Errorf("刷盘: {}", st.error()));
  if (auto st = file.Close(); !st) return base::Fail(base::Errorf("关闭临时文件: {}", st.error()));
  // Set while the file still has its temporary name, so the destination never appears with other
  // permissions.
  if (auto st = platform::Chmod(tmp, perm); !st) {
    return base::Fail(base::Errorf("设置权限: {}", st.error()));
  }
  auto renamed = Retry(clock, [&] { return platform::RenameReplace(tmp, path); });
  if (!renamed) return base::Fail(base::Errorf("改名到 {}: {}", path, renamed.error()));
  guard.Commit();
  return base::Ok();
}

base::Result<std::string> Read(base::Clock& clock, const std::string& path) {
  return Retry(clock, [&] { return platform::ReadWholeFile(path); });
}

base::Status Remove(base::Clock& clock, const std::string& path) {
  auto st = Retry(clock, [&] { return platform::RemoveFile(path); });
  if (!st && base::Is(st.error(), base::NotExist())) return base::Ok();
  return st;
}

}  // namespace internal

base::Status WriteFrom(const std::string& path, const Producer& produce, int perm) {
  return internal::WriteFrom(base::SystemClock(), path, produce, perm);
}

base::Status Write(const std::string& path, std::string_view data, int perm) {
  return WriteFrom(path, [data](Writer& w) { return w.Write(data); }, perm);
}

base::Result<std::string> Read(const std::string& path) { return internal::Read(base::SystemClock(), path); }

base::Status Remove(const std::string& path) { return internal::Remove(base::SystemClock(), path); }

std::string_view StripBOM(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  return data;
}

// The last mark decides: "a.tmp-1.tmp-42" is judged by "42", while ".tmp-42" is refused for having
// no file name before the mark. Ten digits are enough for 4294967295.
bool IsTempName(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  size_t at = name.rfind(kMark);
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view digits = name.substr(at + kMark.size());
  // The suffix is a 32-bit random number in decimal.
  if (digits.empty() || digits.size() > 10) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int RemoveStaleTemps(const std::string& dir, std::chrono::seconds min_age) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(base::UTF8Path(dir), ec);
  if (ec) return 0;
  const auto cutoff = fs::file_time_type::clock::now() - min_age;
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!IsTempName(base::PathUTF8(p.filename()))) continue;
    // Only plain files: never follow a link or touch a directory.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    auto changed = it->last_write_time(ec);
    // A file changed exactly at the cutoff is old enough to go; one whose time cannot be read
    // stays.
    if (ec || changed > cutoff) continue;
    if (platform::RemoveFile(base::PathUTF8(p))) ++removed;
  }
  return removed;
}

}  // namespace velquora::atomicfile
