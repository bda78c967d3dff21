#include "standin_core/server.h"

#include <algorithm>
#include <map>

#include "standin_core/log_line.h"

namespace velquora::standin {

namespace {

constexpr size_t kHealthParallel = 8;

}  // namespace

std::string ListenHost(const Config& cfg) {
  if (!cfg.allow_lan) return "127.0.0.1";
  return cfg.bind_address.empty() ? "*" : cfg.bind_address;
}

base::Result<Sockets> OpenSockets(const Config& cfg) {
  Sockets out;
  // The proxy ports first: a supervisor treats a controller port that accepts
  // connections as a core that is up, so it must not open while a later
  // listener can still fail (the kernel accepts into the backlog before the
  // process has had a chance to exit).
  std::string host = ListenHost(cfg);
  // The order of this list matters: Start walks the same three settings in the same order to pair
  // each listener with its port field.
  for (auto [port, what] : {std::pair{cfg.mixed_port, "mixed"}, std::pair{cfg.port, "http"},
                            std::pair{cfg.socks_port, "socks"}}) {
    if (port == 0) continue;
    auto s = Listen(host, port);
    // The first failure ends the whole call, so the caller gets either every configured socket or
    // an error.
    if (!s) return base::Fail(base::Errorf("start {} server error: {}", what, s.error()));
    out.proxies.push_back(std::move(*s));
  }
  if (!cfg.external_controller.empty()) {
    auto hp = SplitHostPort(cfg.external_controller);
    if (!hp) return base::Fail(base::Errorf("external controller: {}", hp.error()));
    auto s = Listen(hp->first, hp->second);
    if (!s) return base::Fail(base::Errorf("external controller listen error: {}", s.error()));
    out.controller = std::move(*s);
  }
  return out;
}

Server::Server(const Config& cfg, TUNBehaviour tun) : cfg_(cfg), engine_(cfg), tun_(cfg.tun, std::move(tun)) {}

Server::~Server() { Stop(); }

base::Status Server::Start() {
  auto sockets = OpenSockets(cfg_);
  if (!sockets) return base::Fail(sockets.error());
  // Every listener of ours speaks both protocols; "port" and "socks-port"
  // are accepted as further mixed listeners.
  std::vector<int*> ports;
  for (auto [port, slot] : {std::pair{cfg_.mixed_port, &mixed_port_}, std::pair{cfg_.port, &port_},
                            std::pair{cfg_.socks_port, &socks_port_}}) {
    if (port != 0) ports.push_back(slot);
  }
  for (size_t i = 0; i < sockets->proxies.size(); ++i) {
    auto l = std::make_unique<MixedListener>(engine_, table_, std::move(sockets->proxies[i]));
    *ports[i] = l->port();
    Log(Level::Info, fmt::format("Mixed(http+socks) proxy listening at: {}", l->address()));
    l->Start();
    listeners_.push_back(std::move(l));
  }
  if (sockets->controller.valid()) {
    Controller::Deps deps{&engine_, &table_, &tun_, [this] {
                            return nlohmann::json{{"port", port_},
                                                  {"socks-port", socks_port_},
                                                  {"redir-port", 0},
                                                  {"tproxy-port", 0},
                                                  {"mixed-port", mixed_port_},
                                                  {"allow-lan", cfg_.allow_lan},
                                                  {"bind-address", cfg_.bind_address},
                                                  {"log-level", cfg_.log_level},
                                                  {"ipv6", false}};
                          }};
    controller_ = std::make_unique<Controller>(std::move(deps), cfg_.secret, std::move(sockets->controller));
    Log(Level::Info, fmt::format("RESTful API listening at: {}", controller_->address()));
    controller_->Start();
  }
  health_ = std::thread([this] { HealthLoop(); });
  return base::Ok();
}

void Server::Stop() {
  // Waking must come before the join, or the thread could sleep until its next check is due. The
  // joinable test covers a Start that failed early and a second Stop.
  health_stop_.Wake();
  if (health_.joinable()) health_.join();
  if (controller_) controller_->Stop();
  for (auto& l : listeners_) l->Stop();
}

std::string Server::controller_address() const { return controller_ ? controller_->address() : ""; }
int Server::mixed_port() const { return mixed_port_; }

void Server::HealthLoop() {
  std::vector<GroupDef> groups;
  for (GroupDef& g : engine_.AutoGroups()) {
    if (g.url.empty()) {
      Log(Level::Debug, fmt::format("proxy group {}: no url, health check skipped", g.name));
      continue;
    }
    groups.push_back(std::move(g));
  }
  if (groups.empty()) return;
  std::map<std::string, SteadyClock::time_point> due;
  for (const auto& g : groups) due[g.name] = SteadyClock::now();
  for (;;) {
    auto next = std::min_element(due.begin(), due.end(), [](auto& a, auto& b) { return a.second < b.second; });
    if (next == due.end()) return;
    if (health_stop_.SleepUntil(next->second)) return;
    const GroupDef& g = *std::find_if(groups.begin(), groups.end(), [&](auto& x) { return x.name == next->first; });
    auto timeout = std::chrono::milliseconds(g.timeout_ms > 0 ? g.timeout_ms : 5000);
    for (size_t i = 0; i < g.proxies.size(); i += kHealthParallel) {
      std::vector<std::thread> batch;
      for (size_t j = i; j < std::min(g.proxies.size(), i + kHealthParallel); ++j) {
        batch.emplace_back([&, j] { (void)engine_.TestDelay(g.proxies[j], g.url, timeout, &health_stop_); });
      }
      for (auto& t : batch) t.join();
      if (health_stop_.Woken()) return;
    }
    if (g.interval_s > 0) {
      next->second = SteadyClock::now() + std::chrono::seconds(g.interval_s);
    } else {
      due.erase(next);
    }
  }
}

}  // namespace velquora::standin
