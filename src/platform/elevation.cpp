#include "platform/elevation.h"

#include "platform/process.h"

namespace velquora::platform {

const base::Error& ElevationCancelled() {
  static const base::Error e = base::Error::Sentinel("elevation cancelled by the user");
  return e;
}

const base::Error& ElevationNoHandle() {
  static const base::Error e = base::Error::Sentinel("elevated launch returned no process handle");
  return e;
}

namespace {

class ChildElevated : public ElevatedProcess {
 public:
  explicit ChildElevated(std::unique_ptr<Process> p) : p_(std::move(p)) {}
  int pid() const override { return p_->pid(); }
  bool WaitFor(std::chrono::milliseconds limit) override { return p_->WaitFor(limit).has_value(); }
  bool Running() override { return !p_->Exited(); }

 private:
  std::unique_ptr<Process> p_;
};

// The same command line as an ordinary child that does not die with us, as
// an elevated process would not.
class UnelevatedLauncher : public Elevator {
 public:
  base::Result<std::unique_ptr<ElevatedProcess>> Launch(
      const std::string& exe, const std::vector<std::string>& args) override {
    ProcessOptions launch;
    launch.exe = exe;
    launch.args = args;
    launch.output = ProcessOptions::Output::kNull;
    launch.die_with_parent = false;
    auto p = StartProcess(launch);
    if (!p) return base::Fail(p.error());
    return ChildAsElevated(std::move(*p));
  }
};

}  // namespace

std::unique_ptr<ElevatedProcess> ChildAsElevated(std::unique_ptr<Process> p) {
  return std::make_unique<ChildElevated>(std::move(p));
}

std::unique_ptr<Elevator> NewUnelevatedLauncher() { return std::make_unique<UnelevatedLauncher>(); }

std::string JoinWindowsArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    const std::string& a = args[i];
    bool quote = a.empty() || a.find_first_of(" \t\"") != std::string::npos;
    if (!quote) {
      out += a;
      continue;
    }
    out += '"';
    size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        out.append(backslashes * 2 + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
  }
  return out;
}

}  // namespace velquora::platform
