#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/host_files.h"
#include "platform/sys_error.h"

namespace velquora::platform {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Closes the descriptor when it goes out of scope unless released.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// open(2) refusing a link at the last element; ELOOP then reads as a refusal
// rather than as the system's "too many levels of symbolic links".
Result<int> OpenNoFollow(const std::string& path, int flags, mode_t mode = 0) {
  int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  if (fd >= 0) return fd;
  int e = errno;
  if (e == ELOOP) return Fail(SysErrorFromCode(e, "拒绝跟随符号链接", path));
  return Fail(SysErrorFromCode(e, "打开", path));
}

Status RequireRegular(int fd, const std::string& path, struct stat* out) {
  if (fstat(fd, out) != 0) return Fail(LastSysError("查询", path));
  if (!S_ISREG(out->st_mode)) return Fail(Error("不是普通文件: " + path));
  return base::Ok();
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(LastSysError("写入", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

Result<std::string> ReadAll(int fd, size_t limit, const std::string& path) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(LastSysError("读取", path));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > limit) return Fail(Error("文件过大: " + path));
    out.append(buf, static_cast<size_t>(n));
  }
}

class PosixHostLog : public HostLog {
 public:
  PosixHostLog(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixHostLog() override { close(fd_); }
  Status Truncate() override {
    if (ftruncate(fd_, 0) != 0) return Fail(LastSysError("截断", path_));
    return base::Ok();
  }
  Status Append(std::string_view text) override { return WriteAll(fd_, text, path_); }
  intptr_t native() const override { return fd_; }

 private:
  int fd_;
  std::string path_;
};

class PosixPrivateDir : public PrivateDir {
 public:
  PosixPrivateDir(std::string path, int dfd) : path_(std::move(path)), dfd_(dfd) {}
  ~PosixPrivateDir() override {
    close(dfd_);
    // The core may have left caches of its own in here.
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) {
          (void)remove(p);
          return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
  }
  const std::string& path() const override { return path_; }
  Status WriteFile(const std::string& name, std::string_view data) override {
    std::string full = path_ + "/" + name;
    if (name.empty() || name.find('/') != std::string::npos) return Fail(Error("文件名无效: " + name));
    int fd = openat(dfd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(LastSysError("创建", full));
    Fd guard(fd);
    return WriteAll(fd, data, full);
  }

 private:
  std::string path_;
  int dfd_;
};

class MemfdImage : public ExecImage {
 public:
  MemfdImage(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~MemfdImage() override { close(fd_); }
  Result<std::string> Read() const override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return Fail(LastSysError("查询", name_));
    std::string out(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(LastSysError("读取", name_));
      done += static_cast<size_t>(n);
    }
    return out;
  }
  intptr_t native() const override { return fd_; }
  const std::string& path() const override { return name_; }

 private:
  int fd_;
  std::string name_;
};

}  // namespace

int InvokingUser() {
  if (geteuid() == 0) {
    // pkexec sets PKEXEC_UID to the user who asked; it also clears the
    // environment, so under pkexec nobody else could have put it there.
    const char* v = std::getenv("PKEXEC_UID");
    if (v && *v) {
      char* end = nullptr;
      long uid = std::strtol(v, &end, 10);
      if (end && *end == '\0' && uid >= 0) return static_cast<int>(uid);
    }
  }
  return static_cast<int>(getuid());
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  auto fd = OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  Fd guard(*fd);
  struct stat st;
  if (Status s = RequireRegular(*fd, path, &st); !s) return Fail(s.error());
  return ReadAll(*fd, limit, path);
}

Status CreatePrivateFile(const std::string& path) {
  auto fd = OpenNoFollow(path, O_WRONLY | O_CREAT | O_NONBLOCK, 0600);
  if (!fd) return Fail(fd.error());
  Fd guard(*fd);
  struct stat st;
  if (Status s = RequireRegular(*fd, path, &st); !s) return s;
  if (st.st_uid != getuid()) return Fail(Error("文件不属于当前用户: " + path));
  if (ftruncate(*fd, 0) != 0) return Fail(LastSysError("截断", path));
  // An existing file keeps its mode on open: narrow it through the open
  // descriptor, never by name.
  if ((st.st_mode & 0777) != 0600 && fchmod(*fd, 0600) != 0) return Fail(LastSysError("设置权限", path));
  return base::Ok();
}

Result<std::unique_ptr<HostLog>> OpenHostLog(const std::string& path, int owner) {
  auto fd = OpenNoFollow(path, O_WRONLY | O_APPEND | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  Fd guard(*fd);
  struct stat st;
  if (Status s = RequireRegular(*fd, path, &st); !s) return Fail(s.error());
  if (static_cast<int>(st.st_uid) != owner) return Fail(Error("文件不属于发起的用户: " + path));
  // A second name for the file could be one the user cannot otherwise write.
  if (st.st_nlink != 1) return Fail(Error("文件有多个硬链接: " + path));
  int flags = fcntl(*fd, F_GETFL);
  if (flags >= 0) fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<HostLog>(new PosixHostLog(guard.release(), path));
}

Result<std::unique_ptr<PrivateDir>> NewPrivateDir() {
  // /tmp has the sticky bit: a directory made there cannot be renamed or
  // removed by another user, and mkdtemp never reuses an existing name.
  std::string tmpl = "/tmp/velquora-core-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return Fail(LastSysError("创建临时目录", tmpl));
  int dfd = open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    Error e = LastSysError("打开", tmpl);
    rmdir(tmpl.c_str());
    return Fail(e);
  }
  return std::unique_ptr<PrivateDir>(new PosixPrivateDir(tmpl, dfd));
}

Result<std::unique_ptr<ExecImage>> SealExecutable(std::string_view bytes, const std::string& name,
                                                  const std::string&) {
  int fd = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Fail(LastSysError("创建内存文件", name));
  Fd guard(fd);
  if (Status s = WriteAll(fd, bytes, name); !s) return Fail(s.error());
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return Fail(LastSysError("封存", name));
  }
  // exec refuses a file that is open for writing anywhere (ETXTBSY), seals
  // or not: keep only a read-only descriptor of the same memory file.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  int ro = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (ro < 0) return Fail(LastSysError("重新打开", name));
  return std::unique_ptr<ExecImage>(new MemfdImage(ro, "memfd:" + name));
}

}  // namespace velquora::platform
