/*
 * Carries out the file operations with direct POSIX calls and turns a failed call's errno into an
 * error that names the action and the path. A File owns one descriptor, with -1 meaning closed;
 * Write, Sync and Close answer EBADF in that state. To replace a file durably, a caller creates a
 * new one, writes, syncs and closes it, then passes both names to RenameReplace. The path
 * functions keep no state between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_ops.h"
#include "platform/sys_error.h"

namespace velquora::platform {

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor cannot close the descriptor that now belongs to
// this object.
File::File(File&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

base::Result<File> File::CreateExclusive(const std::string& path) {
  int fd;
  do {
    // O_EXCL makes the existence check and the creation one step, and O_CLOEXEC keeps the
    // descriptor out of programs started later.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(LastSysError("打开", path));
  File f;
  f.path_ = path;
  f.fd_ = fd;
  return f;
}

bool File::is_open() const { return fd_ >= 0; }

base::Status File::Write(std::string_view data) {
  if (fd_ < 0) return base::Fail(SysErrorFromCode(EBADF, "写入", path_));
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(LastSysError("写入", path_));
    }
    // write may take only part of the data: if 4 of 10 bytes went out, the next round sends the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Status File::Sync() {
  if (fd_ < 0) return base::Fail(SysErrorFromCode(EBADF, "同步到磁盘", path_));
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(LastSysError("同步到磁盘", path_));
  return base::Ok();
}

base::Status File::Close() {
  if (fd_ < 0) return base::Fail(SysErrorFromCode(EBADF, "关闭", path_));
  // Cleared before closing, so the destructor won't close the same number again after another open
  // has reused it.
  int fd = std::exchange(fd_, -1);
  // close(2) must not be retried on EINTR: the descriptor is gone either way.
  if (::close(fd) != 0 && errno != EINTR) return base::Fail(LastSysError("关闭", path_));
  return base::Ok();
}

bool IsExistCode(int code) { return code == EEXIST; }

base::Status Chmod(const std::string& path, int perm) {
  if (::chmod(path.c_str(), static_cast<mode_t>(perm & 07777)) != 0) {
    return base::Fail(LastSysError("设置权限", path));
  }
  return base::Ok();
}

base::Status RenameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved first, since building the joined string allocates and may change errno.
    int err = errno;
    return base::Fail(SysErrorFromCode(err, "重命名", from + " " + to));
  }
  return base::Ok();
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(LastSysError("打开", path));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size is only a hint; the loop reads to end of file, so a file that grows or reports size
    // 0 is still read whole.
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close, which could overwrite errno.
      base::Error err = LastSysError("读取", path);
      ::close(fd);
      return base::Fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Fail(LastSysError("删除", path));
  return base::Ok();
}

base::Status MkdirAll(const std::string& path, int perm) {
  if (path.empty()) return base::Fail(SysErrorFromCode(ENOENT, "创建目录", path));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(SysErrorFromCode(ENOTDIR, "创建目录", path));
  }
  // Create the parent first (skipping trailing and repeated slashes).
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "/a//b/", end is 5 and slash is 3; dropping the repeated slash leaves "/a" as the parent.
  // For "/a" the slash is at 0 and the recursion stops.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    if (auto st2 = MkdirAll(path.substr(0, parent_end), perm); !st2) return st2;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm & 07777)) != 0) {
    int err = errno;
    // Someone else may have created it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(SysErrorFromCode(err, "创建目录", path));
  }
  return base::Ok();
}

}  // namespace velquora::platform
