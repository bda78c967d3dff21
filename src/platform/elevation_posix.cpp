#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/elevation.h"
#include "platform/process.h"

namespace velquora::platform {

namespace {

// pkexec (or the host itself) as our child.
class ChildElevated : public ElevatedProcess {
 public:
  explicit ChildElevated(std::unique_ptr<Process> p) : p_(std::move(p)) {}
  int pid() const override { return p_->pid(); }
  bool WaitFor(std::chrono::milliseconds limit) override { return p_->WaitFor(limit).has_value(); }
  bool Running() override { return !p_->Exited(); }

 private:
  std::unique_ptr<Process> p_;
};

class CommandLauncher : public Elevator {
 public:
  explicit CommandLauncher(bool use_pkexec) : pkexec_(use_pkexec) {}
  base::Result<std::unique_ptr<ElevatedProcess>> Launch(
      const std::string& exe, const std::vector<std::string>& args) override {
    ProcessOptions launch;
    launch.output = ProcessOptions::Output::kNull;
    launch.die_with_parent = false;
    if (pkexec_) {
      launch.exe = "/usr/bin/pkexec";
      launch.args.push_back(exe);
    } else {
      launch.exe = exe;
    }
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    auto p = StartProcess(launch);
    if (!p) return base::Fail(p.error());
    if (pkexec_) {
      // pkexec reports a dismissed authentication dialog with status 126.
      // The dialog is answered within moments or not at all, so look briefly.
      if (auto st = (*p)->WaitFor(std::chrono::milliseconds(0)); st && *st == 126) {
        return base::Fail(ElevationCancelled());
      }
    }
    return std::unique_ptr<ElevatedProcess>(new ChildElevated(std::move(*p)));
  }

 private:
  bool pkexec_;
};

}  // namespace

std::unique_ptr<Elevator> NewSystemElevator() { return std::make_unique<CommandLauncher>(true); }
std::unique_ptr<Elevator> NewUnelevatedLauncher() { return std::make_unique<CommandLauncher>(false); }

}  // namespace velquora::platform
