#include "platform/elevation.h"
#include "platform/process.h"

namespace velquora::platform {

namespace {

// pkexec as our child; it runs the program as root once polkit agrees.
class PkexecElevator : public Elevator {
 public:
  base::Result<std::unique_ptr<ElevatedProcess>> Launch(
      const std::string& exe, const std::vector<std::string>& args) override {
    ProcessOptions launch;
    launch.output = ProcessOptions::Output::kNull;
    launch.die_with_parent = false;
    launch.exe = "/usr/bin/pkexec";
    launch.args.push_back(exe);
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    auto p = StartProcess(launch);
    if (!p) return base::Fail(p.error());
    // pkexec reports a dismissed authentication dialog with status 126.
    // The dialog is answered within moments or not at all, so look briefly.
    if (auto st = (*p)->WaitFor(std::chrono::milliseconds(0)); st && *st == 126) {
      return base::Fail(ElevationCancelled());
    }
    return ChildAsElevated(std::move(*p));
  }
};

}  // namespace

std::unique_ptr<Elevator> NewSystemElevator() { return std::make_unique<PkexecElevator>(); }

}  // namespace velquora::platform
