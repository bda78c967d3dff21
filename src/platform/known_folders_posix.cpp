#include "platform/known_folders.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/sys_error.h"

namespace velquora::platform {

namespace {

// Folds unset into empty, so callers need one check for both.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

base::Result<std::string> ExecutablePath() {
  const char* self = "/proc/self/exe";
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = readlink(self, buf.data(), buf.size());
    if (n < 0) return base::Fail(SysErrorFromCode(errno, "读取链接", self));
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      // The kernel marks a replaced or removed executable; the directory is
      // still the one we were started from.
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
      return path;
    }
    buf.resize(buf.size() * 2);
  }
}

base::Result<std::string> ResolveSymlinks(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return base::Fail(SysErrorFromCode(errno, "解析路径", path));
  std::string out(resolved);
  free(resolved);
  return out;
}

base::Result<std::string> LocalAppDataDir() {
  std::string xdg = Env("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = Env("HOME");
  if (home.empty()) return base::Fail(base::Error("没有设置 $XDG_DATA_HOME，也没有设置 $HOME"));
  if (home.back() != '/') home += '/';
  return home + ".local/share";
}

base::Result<std::string> HomeDir() {
  std::string home = Env("HOME");
  if (home.empty()) return base::Fail(base::Error("$HOME is not defined"));
  return home;
}

std::string CoreExeName() { return "mihomo"; }

}  // namespace velquora::platform
