#include "main/build_deps.h"

#include "app/real_deps.h"
#include "buildinfo/buildinfo.h"
#include "core/api.h"
#include "core/supervisor.h"
#include "endpoint/resolver.h"
#include "logging/logging.h"
#include "net/http_client.h"
#include "netcheck/prober.h"
#include "panel/client.h"
#include "store/store.h"
#include "sysproxy/manager.h"

namespace velquora::main {

namespace {

// The HTTP transport with the build's extra CA, if it has one. WinHTTP
// trusts the system's store alone, so on Windows the sandbox's CA is added
// to that store instead (a test machine's, or a test's own Wine prefix).
std::shared_ptr<net::HTTPClient> Transport(net::ClientOptions o) {
#ifndef _WIN32
  o.ca_file = std::string(buildinfo::TrustedCAFile());
#endif
  return net::NewClient(o);
}

}  // namespace

std::unique_ptr<sysproxy::Manager> NewProxyManager(const paths::Layout& layout) {
  return sysproxy::Manager::New(layout.SysProxyState());
}

BuiltDeps BuildDeps(const paths::Layout& layout) {
  BuiltDeps d;
  auto sources = buildinfo::Sources();

  endpoint::ResolverOptions ro;
  ro.http = Transport(endpoint::DefaultResolverTransport(sources.size()));
  ro.logger = logging::ForComponent("endpoint");
  auto resolver = std::make_shared<endpoint::Resolver>(
      sources, buildinfo::FallbackHosts(), buildinfo::kEndpointKey, buildinfo::kSignFingerprint,
      layout.DataDir, std::move(ro));

  // Components that add their own "component" attribute get the plain
  // default logger.
  d.supervisor = std::make_shared<core::Supervisor>(
      core::SupervisorPaths{layout.CoreExe(), layout.CoreHomeDir, layout.CoreConfig(),
                            layout.GeoIP()},
      logging::Default());
  d.proxy = NewProxyManager(layout);

  panel::ClientOptions po;
  po.http = Transport(panel::DefaultTransportOptions());
  po.logger = logging::ForComponent("panel");

  app::Deps& a = d.app_deps;
  a.Store = std::make_shared<store::Store>(layout.DataDir);
  a.Resolver = app::AdaptResolver(resolver);
  a.Core = app::AdaptSupervisor(d.supervisor);
  a.Control = app::AdaptController(std::make_shared<core::API>(
      std::string(buildinfo::kConnectivityCheckURL)));
  a.Proxy = app::AdaptProxyManager(d.proxy);
  a.Prober = app::AdaptProber(std::make_shared<netcheck::Prober>(
      std::nullopt, netcheck::ProvidersFromSetting(buildinfo::ProbeProviders())));
  a.NewPanel = panel::NewFactory(std::move(po));
  return d;
}

}  // namespace velquora::main
