// One running stand-in core: the engine built from a configuration, the
// listeners, the controller, the virtual adapter emulation and the health
// checks of automatic groups. main owns one; tests may run one in-process.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "standin_core/config.h"
#include "standin_core/conn_table.h"
#include "standin_core/controller.h"
#include "standin_core/engine.h"
#include "standin_core/inbound.h"
#include "standin_core/tun.h"

namespace velquora::standin {

// The listen address of the proxy listeners: loopback unless the LAN is
// allowed, then bind-address ("*" for every interface).
std::string ListenHost(const Config& cfg);

// Opens every socket the configuration asks for, without serving: the
// controller first, then mixed-port, port, socks-port. Used by -t too.
struct Sockets {
  Listener controller;
  std::vector<Listener> proxies;
};
base::Result<Sockets> OpenSockets(const Config& cfg);

class Server {
 public:
  Server(const Config& cfg, TUNBehaviour tun);
  ~Server();

  base::Status Start();
  void Stop();

  std::string controller_address() const;
  int mixed_port() const;

 private:
  void HealthLoop();

  Config cfg_;
  Engine engine_;
  ConnTable table_;
  TUNEmulator tun_;
  std::unique_ptr<Controller> controller_;
  std::vector<std::unique_ptr<MixedListener>> listeners_;
  int mixed_port_ = 0;
  int port_ = 0;
  int socks_port_ = 0;
  Waker health_stop_;
  std::thread health_;
};

}  // namespace velquora::standin
