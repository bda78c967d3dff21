// BuildDeps: the one place that builds the real components App drives - the
// store, the endpoint resolver, the core supervisor, the system proxy
// manager, the controller client, the exit address prober and the panel
// client factory - from the directory layout and the build's settings.
//
// A sandbox or development build trusts the sandbox's CA for the panel and
// the endpoint sources and asks the sandbox's IP-echo services for the exit
// address (buildinfo's TrustedCAFile and ProbeProviders); a deployment build
// gets empty settings there and uses the system's CAs and the product's
// providers.
#pragma once

#include <memory>

#include "app/deps.h"
#include "paths/layout.h"

namespace velquora::core {
class Supervisor;
}
namespace velquora::sysproxy {
class Manager;
}

namespace velquora::main {

struct BuiltDeps {
  app::Deps app_deps;
  // Kept as themselves for the diagnostic report, which reads the core's
  // recent log and the current proxy settings.
  std::shared_ptr<core::Supervisor> supervisor;
  std::shared_ptr<sysproxy::Manager> proxy;
};

BuiltDeps BuildDeps(const paths::Layout& layout);

// The system proxy manager over the desktop's own settings store, with its
// backup file in the data directory (also what the cleanup run uses).
std::unique_ptr<sysproxy::Manager> NewProxyManager(const paths::Layout& layout);

}  // namespace velquora::main
