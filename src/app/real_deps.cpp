/*
 * Connects App's interfaces to the concrete components by plain delegation. A factory at the end
 * moves the caller's shared pointer into an adapter and returns it as the interface type, so the
 * adapter classes can stay private to this source. Calls then run on the caller's thread, with
 * results and errors handed back unchanged. The adapters keep no state besides that pointer, so
 * whatever locking a component needs must be its own.
 */
#include "app/real_deps.h"

#include "core/api.h"
#include "core/supervisor.h"
#include "endpoint/resolver.h"
#include "netcheck/prober.h"
#include "sysproxy/manager.h"

namespace velquora::app {

namespace {

// The pointer is used without a check here and in the other adapters, so a component must exist
// before it is wrapped.
class SupervisorRunner : public CoreRunner {
 public:
  explicit SupervisorRunner(std::shared_ptr<core::Supervisor> s) : s_(std::move(s)) {}
  std::pair<int, std::string> Endpoint() override { return s_->Endpoint(); }
  int MixedPort() override { return s_->MixedPort(); }
  std::vector<std::string> RecentLog() override { return s_->RecentLog(); }
  bool Running() override { return s_->Running(); }
  base::Status Start(const base::Context& ctx, std::string_view profile,
                     const core::StartOptions& opts) override {
    return s_->Start(ctx, profile, opts);
  }
  void Stop() override { s_->Stop(); }

 private:
  std::shared_ptr<core::Supervisor> s_;
};

// The interface takes string views while names are passed on as std::string, so most text
// arguments are copied here. The views need to stay valid only until the call returns.
class ControllerClient : public CoreControl {
 public:
  explicit ControllerClient(std::shared_ptr<core::API> api) : api_(std::move(api)) {}
  base::Status BindGlobalTo(const base::Context& ctx, std::string_view group) override {
    return api_->BindGlobalTo(ctx, std::string(group));
  }
  void Clear() override { api_->Clear(); }
  base::Result<core::Configs> Configs(const base::Context& ctx) override { return api_->GetConfigs(ctx); }
  base::Result<core::Connections> Connections(const base::Context& ctx) override {
    return api_->GetConnections(ctx);
  }
  // An empty result is the only sign of failure, without a reason; App::applyDelay turns it into
  // an unusable node.
  std::optional<int64_t> Delay(const base::Context& ctx, std::string_view node,
                               base::Duration timeout) override {
    return api_->Delay(ctx, std::string(node), timeout);
  }
  // There are three outcomes to tell apart: an error, success without a group, and a group.
  // Callers must check the inner optional too, as App::applySelection does.
  base::Result<std::optional<core::Group>> MainGroup(const base::Context& ctx) override {
    return api_->MainGroup(ctx);
  }
  base::Status Select(const base::Context& ctx, std::string_view group, std::string_view node) override {
    return api_->Select(ctx, std::string(group), std::string(node));
  }
  void SetEndpoint(int port, const std::string& secret) override { api_->SetEndpoint(port, secret); }
  base::Status SetMode(const base::Context& ctx, std::string_view mode) override {
    return api_->SetMode(ctx, std::string(mode));
  }

 private:
  std::shared_ptr<core::API> api_;
};

// Enable and Disable return the manager's status, so a caller can see that a switch failed.
class ManagerSwitch : public ProxySwitch {
 public:
  explicit ManagerSwitch(std::shared_ptr<sysproxy::Manager> m) : m_(std::move(m)) {}
  bool Active() override { return m_->Active(); }
  base::Status Disable() override { return m_->Disable(); }
  base::Status Enable(int port) override { return m_->Enable(port); }
  base::Result<bool> RecoverStale() override { return m_->RecoverStale(); }

 private:
  std::shared_ptr<sysproxy::Manager> m_;
};

// The port is chosen by the caller on each call; the adapter remembers none.
class ExitProber : public IPProber {
 public:
  explicit ExitProber(std::shared_ptr<netcheck::Prober> p) : p_(std::move(p)) {}
  base::Result<netcheck::IPInfo> Probe(const base::Context& ctx, int port) override {
    return p_->Probe(ctx, port);
  }

 private:
  std::shared_ptr<netcheck::Prober> p_;
};

// Resolve returns endpoint::Result directly rather than wrapped in base::Result, so what the
// resolver reports has to be read from that record.
class Endpoints : public EndpointResolver {
 public:
  explicit Endpoints(std::shared_ptr<endpoint::Resolver> r) : r_(std::move(r)) {}
  endpoint::Result Resolve(const base::Context& ctx) override { return r_->Resolve(ctx); }

 private:
  std::shared_ptr<endpoint::Resolver> r_;
};

}  // namespace

// The argument is taken by value and moved on, so a caller that also moves its pointer in gives up
// its share, while one that copies it keeps access to the same component. The other factories work
// alike.
std::shared_ptr<CoreRunner> AdaptSupervisor(std::shared_ptr<core::Supervisor> s) {
  return std::make_shared<SupervisorRunner>(std::move(s));
}
std::shared_ptr<CoreControl> AdaptController(std::shared_ptr<core::API> api) {
  return std::make_shared<ControllerClient>(std::move(api));
}
std::shared_ptr<ProxySwitch> AdaptProxyManager(std::shared_ptr<sysproxy::Manager> m) {
  return std::make_shared<ManagerSwitch>(std::move(m));
}
std::shared_ptr<IPProber> AdaptProber(std::shared_ptr<netcheck::Prober> p) {
  return std::make_shared<ExitProber>(std::move(p));
}
std::shared_ptr<EndpointResolver> AdaptResolver(std::shared_ptr<endpoint::Resolver> r) {
  return std::make_shared<Endpoints>(std::move(r));
}

}  // namespace velquora::app
