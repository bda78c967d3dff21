// What App is given by the process entry: the components it drives, behind
// five small interfaces, plus the store, the logger and the panel factory.
//
// App never builds a component itself. The entry adapts the real supervisor,
// controller client, system proxy manager, exit IP prober and endpoint
// resolver to these interfaces; tests hand in fakes. The operations of each
// interface are listed in slot order (alphabetical). Implementations must be
// safe to call from several tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "buildinfo/buildinfo.h"
#include "base/context.h"
#include "base/error.h"
#include "endpoint/endpoints.h"
#include "logging/logging.h"
#include "panel/client.h"
#include "store/store.h"

// The core's records travel through these interfaces by reference only; the
// callers that fill or read them include the core's and the prober's headers.
namespace velquora::core {
struct StartOptions;
struct Configs;
struct Group;
struct Connections;
}  // namespace velquora::core

namespace velquora::netcheck {
struct IPInfo;
}  // namespace velquora::netcheck

namespace velquora::app {

// The proxy core process (direct or elevated).
class CoreRunner {
 public:
  virtual ~CoreRunner() = default;
  // The running core's controller port and secret.
  virtual std::pair<int, std::string> Endpoint() = 0;
  // The core's local mixed (HTTP and SOCKS) port.
  virtual int MixedPort() = 0;
  // The core's recent log lines, oldest first.
  virtual std::vector<std::string> RecentLog() = 0;
  // Whether a core process is alive.
  virtual bool Running() = 0;
  // Starts the core with the rewritten profile. Fails with the core's
  // distinguished errors where they apply (authorisation canceled, profile
  // refused).
  virtual base::Status Start(const base::Context& ctx, std::string_view profile,
                             const core::StartOptions& opts) = 0;
  // Stops the core; safe when none runs.
  virtual void Stop() = 0;
};

// The core's controller interface.
class CoreControl {
 public:
  virtual ~CoreControl() = default;
  // Makes the global selector use this group.
  virtual base::Status BindGlobalTo(const base::Context& ctx, std::string_view group) = 0;
  // Forgets the controller endpoint.
  virtual void Clear() = 0;
  // The running configuration; TUN.Enable tells whether the adapter is up.
  virtual base::Result<core::Configs> Configs(const base::Context& ctx) = 0;
  virtual base::Result<core::Connections> Connections(const base::Context& ctx) = 0;
  // Delay in milliseconds; nullopt when the test failed.
  virtual std::optional<int64_t> Delay(const base::Context& ctx, std::string_view node,
                                       base::Duration timeout) = 0;
  // The main selector group.
  // nullopt when the core has none.
  virtual base::Result<std::optional<core::Group>> MainGroup(const base::Context& ctx) = 0;
  virtual base::Status Select(const base::Context& ctx, std::string_view group,
                              std::string_view node) = 0;
  virtual void SetEndpoint(int port, const std::string& secret) = 0;
  // "rule" or "global".
  virtual base::Status SetMode(const base::Context& ctx, std::string_view mode) = 0;
};

// The system proxy.
class ProxySwitch {
 public:
  virtual ~ProxySwitch() = default;
  // Whether the system proxy currently points at the core.
  virtual bool Active() = 0;
  // Restores the user's own proxy settings.
  virtual base::Status Disable() = 0;
  // Points the system proxy at the core's mixed port.
  virtual base::Status Enable(int port) = 0;
  // Undoes a take-over left by a crashed run; true when something was restored.
  virtual base::Result<bool> RecoverStale() = 0;
};

// The public exit address.
class IPProber {
 public:
  virtual ~IPProber() = default;
  // Port 0 probes directly, a positive port through the core's mixed port.
  virtual base::Result<netcheck::IPInfo> Probe(const base::Context& ctx, int port) = 0;
};

// The panel and subscription hosts.
class EndpointResolver {
 public:
  virtual ~EndpointResolver() = default;
  // Never fails: the worst outcome is the build-time fallback list.
  virtual endpoint::Result Resolve(const base::Context& ctx) = 0;
};

struct Deps {
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<EndpointResolver> Resolver;
  std::shared_ptr<CoreRunner> Core;
  std::shared_ptr<CoreControl> Control;
  std::shared_ptr<ProxySwitch> Proxy;
  std::shared_ptr<IPProber> Prober;
  // Absent: the process's default logger.
  std::optional<logging::Logger> Logger;
  // A new panel client for a panel base address.
  panel::Factory NewPanel;
  // The build's settings that App reads; the build's own values when empty
  // (tests hand in others).
  std::function<bool()> Configured;
  std::function<std::optional<buildinfo::DNSRelayInfo>()> BuildRelay;
  // The local clock for every timer, ticker and "now" of App; SystemClock()
  // when null. Must outlive the App.
  base::Clock* Clock = nullptr;
};

}  // namespace velquora::app
