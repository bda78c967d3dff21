#include "platform/stop_event.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace velquora::platform {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

Error Errno(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err))).WithPayload(base::SysError{err, false});
}

std::string RuntimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) return xdg;
  std::string dir = fmt::format("/tmp/velquora-{}", getuid());
  mkdir(dir.c_str(), 0700);
  return dir;
}

class FileStopEvent : public StopEvent {
 public:
  explicit FileStopEvent(std::string path) : path_(std::move(path)) {}
  Status Set() override {
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(Errno("set " + path_, errno));
    close(fd);
    return base::Ok();
  }
  Status Reset() override {
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) return Fail(Errno("reset " + path_, errno));
    return base::Ok();
  }
  Result<bool> Wait(std::chrono::milliseconds limit) override {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      struct stat st;
      if (stat(path_.c_str(), &st) == 0) return true;
      if (errno != ENOENT) return Fail(Errno("wait " + path_, errno));
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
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

std::string StopEventName(int pid) {
  return RuntimeDir() + "/Velquora_CoreStop_" + std::to_string(pid);
}

Result<std::unique_ptr<StopEvent>> CreateOrOpenStopEvent(const std::string& name) {
  if (name.empty() || name[0] != '/') return Fail(Error("stop event name is not an absolute path"));
  return std::unique_ptr<StopEvent>(new FileStopEvent(name));
}

}  // namespace velquora::platform
