// The real components behind the five interfaces of deps.h: the core
// supervisor, the controller client, the system proxy manager, the exit
// address prober and the endpoint resolver.
//
// Used by the process entry, which builds the components and hands these
// adapters to App::New, and by the integration tests, which wire App to the
// same components against the stand-in core. They live in app because app is
// the only module that knows both sides: the components do not depend on
// app, and app already links them for the records that cross the interfaces
// (core::Configs, core::Group, netcheck::IPInfo, ...), so there is no cycle.
// Each adapter only forwards; it owns a shared reference to its component so
// the component outlives every call App makes through it.
#pragma once

#include <memory>

#include "app/deps.h"

namespace velquora::core {
class Supervisor;
class API;
}  // namespace velquora::core
namespace velquora::sysproxy {
class Manager;
}
namespace velquora::netcheck {
class Prober;
}
namespace velquora::endpoint {
class Resolver;
}

namespace velquora::app {

std::shared_ptr<CoreRunner> AdaptSupervisor(std::shared_ptr<core::Supervisor> s);
std::shared_ptr<CoreControl> AdaptController(std::shared_ptr<core::API> api);
std::shared_ptr<ProxySwitch> AdaptProxyManager(std::shared_ptr<sysproxy::Manager> m);
std::shared_ptr<IPProber> AdaptProber(std::shared_ptr<netcheck::Prober> p);
std::shared_ptr<EndpointResolver> AdaptResolver(std::shared_ptr<endpoint::Resolver> r);

}  // namespace velquora::app
