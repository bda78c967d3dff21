// The REST controller: the only control channel of the stand-in core, on
// the external-controller address exactly as given. Every request must carry
// "Authorization: Bearer <secret>" when a secret is configured (401
// otherwise). Names in paths are percent-decoded. A target may also come in
// the absolute form ("http://127.0.0.1:9090/configs"), which servers must
// accept; its path is the route.
//
// Endpoints: GET/PATCH /configs, GET /proxies, GET/PUT /proxies/{name},
// GET /proxies/{name}/delay, GET/DELETE /connections, DELETE
// /connections/{id}, GET /version.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "standin_core/conn_table.h"
#include "standin_core/engine.h"
#include "standin_core/http_wire.h"
#include "standin_core/sock.h"
#include "standin_core/tcp_server.h"
#include "standin_core/tun.h"

namespace velquora::standin {

struct HTTPReply {
  int status = 200;
  std::string body;  // JSON text; empty for 204
};

class Controller {
 public:
  struct Deps {
    Engine* engine;
    ConnTable* table;
    TUNEmulator* tun;
    // The /configs answer apart from "mode" and "tun", which are live.
    std::function<nlohmann::json()> configs;
  };
  Controller(Deps deps, std::string secret, Listener listener);
  ~Controller();

  void Start() { server_.Start(); }
  void Stop() { server_.Stop(); }
  std::string address() const { return server_.address(); }

  // Answers one request; public so tests can drive it without sockets.
  HTTPReply Handle(const RequestHead& head, const std::string& body, const Waker* waker);

 private:
  void Serve(Socket client, Waker* waker);
  bool Authorized(const RequestHead& head) const;
  HTTPReply Configs();
  HTTPReply PatchConfigs(const std::string& body);
  HTTPReply Proxies(const std::string& method, const std::string& rest, const std::string& query,
                    const std::string& body, const Waker* waker);

  Deps deps_;
  std::string secret_;
  TCPServer server_;
};

}  // namespace velquora::standin
