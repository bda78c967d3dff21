/*
 * Keeps a stop signal as a file, so processes that agree on a path need no shared handle.
 * StopEventName picks the directory and builds that path; CreateOrOpenStopEvent checks only the
 * form of the path and touches nothing on disk, so a file that is already there stays set. Set
 * creates the file, Reset unlinks it and Wait polls for the name.
 */
#include "platform/stop_event.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/sys_error.h"

namespace velquora::platform {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// The fallback directory must be ours alone: a directory someone else made
// first (or a link to one) would let them plant or remove the stop file.
Result<std::string> RuntimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg == '/') return std::string(xdg);
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp == '/' ? tmp : "/tmp";
  std::string dir = base + "/velquora-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(LastSysError("创建目录", dir));
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return Fail(LastSysError("查询", dir));
  // lstat does not follow a link, so a link under the name fails S_ISDIR. The bits 077 cover group
  // and others: 0700 passes, 0750 leaves 050 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    return Fail(Error("停止事件目录不归当前用户独有: " + dir));
  }
  return dir;
}

class FileStopEvent : public StopEvent {
 public:
  explicit FileStopEvent(std::string path) : path_(std::move(path)) {}
  Status Set() override {
    for (int i = 0; i < 2; ++i) {
      // O_EXCL fails with EEXIST when any entry has the name, even a dangling link, so that entry
      // is examined below instead of being opened.
      int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        close(fd);
        return base::Ok();
      }
      if (errno != EEXIST) return Fail(LastSysError("设置", path_));
      struct stat st;
      if (lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return base::Ok();  // already set
      // Something else sits under the name (a planted link): take it away
      // (unlink never follows it) and create our own file.
      if (unlink(path_.c_str()) != 0 && errno != ENOENT) return Fail(LastSysError("设置", path_));
    }
    return Fail(Error("设置 " + path_ + ": 无法创建停止文件"));
  }
  Status Reset() override {
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) return Fail(LastSysError("重置", path_));
    return base::Ok();
  }
  Result<bool> Wait(std::chrono::milliseconds limit) override {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      struct stat st;
      // The name is tested before the clock, so a limit of 0 still checks once and a file made
      // during the last sleep is seen.
      if (lstat(path_.c_str(), &st) == 0) return true;
      if (errno != ENOENT) return Fail(LastSysError("等待", path_));
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // Sleeps no longer than the time left: with a limit of 50 ms the pauses are about 20, 20 and
      // 10 ms.
      auto step = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20),
                                                                deadline - now);
      std::this_thread::sleep_for(step);
    }
  }
  const std::string& name() const override { return path_; }

 private:
  std::string path_;
};

}  // namespace

const Error& ErrStopEventName() {
  static const Error e = Error::Sentinel("停止事件的名称不是绝对路径");
  return e;
}

Result<std::string> StopEventName(int pid) {
  auto dir = RuntimeDir();
  if (!dir) return Fail(dir.error());
  return *dir + "/Velquora_CoreStop_" + std::to_string(pid);
}

Result<std::unique_ptr<StopEvent>> CreateOrOpenStopEvent(const std::string& name) {
  if (name.empty() || name[0] != '/' || name.find('\0') != std::string::npos) {
    return Fail(ErrStopEventName());
  }
  return std::unique_ptr<StopEvent>(new FileStopEvent(name));
}

}  // namespace velquora::platform
