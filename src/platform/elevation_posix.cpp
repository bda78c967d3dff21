#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/elevation.h"
#include "platform/process.h"

namespace velquora::platform {

namespace {

// The first executable regular file called `name` in the PATH-style list.
std::string FindOnPath(const std::string& name, const std::string& search_path) {
  size_t start = 0;
  // "<=" lets the empty entry after a final ':' be visited too. For "/bin" the end is 4 and start
  // becomes 5, past the size, which stops the loop.
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string dir = search_path.substr(start, end - start);
    // Must advance before the continue below, or a skipped entry would be examined forever.
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;  // relative entries name nothing fixed
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

base::Error PkexecExit(int status, const std::string& output) {
  switch (status) {
    case 126:
      return ErrElevationCanceled();
    case 127:
      return base::Errorf("{}: {}", ErrElevationUnavailable(), base::Error(output.empty() ? "pkexec 退出码 127" : output));
    default:
      if (!output.empty()) return base::Error(output);
      return base::Error("退出码 " + std::to_string(status));
  }
}

class PkexecElevator : public Elevator {
 public:
  explicit PkexecElevator(std::string search_path) : search_path_(std::move(search_path)) {}
  base::Result<std::unique_ptr<ElevatedProcess>> Launch(const base::Context& ctx,
                                                        const std::string& exe,
                                                        const std::vector<std::string>& args,
                                                        std::string_view ready_line) override {
    // pkexec looks a bare name up on its own PATH, and the installed polkit
    // action for the core host names the program by its full path (with the
    // host switch as its first argument): anything else would get pkexec's
    // generic prompt, or another program.
    if (exe.empty() || exe[0] != '/') {
      return base::Fail(base::Errorf("提权启动需要程序的完整路径: {}", exe));
    }
    std::string pkexec = FindOnPath("pkexec", search_path_);
    if (pkexec.empty()) {
      return base::Fail(base::Errorf("{}: {}", ErrElevationUnavailable(), base::Error("在 PATH 中找不到 pkexec")));
    }
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    return LaunchAndAwaitReady(ctx, pkexec, all, ready_line, PkexecExit);
  }

 private:
  std::string search_path_;
};

}  // namespace

std::unique_ptr<Elevator> NewPkexecElevator(std::string search_path) {
  return std::make_unique<PkexecElevator>(std::move(search_path));
}

std::unique_ptr<Elevator> NewSystemElevator() {
  const char* path = std::getenv("PATH");
  // An empty PATH counts as unset; both use the fixed list.
  return NewPkexecElevator(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
}

}  // namespace velquora::platform
