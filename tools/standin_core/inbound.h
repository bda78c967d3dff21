// The mixed inbound: HTTP proxy (absolute-URI requests and CONNECT) and
// SOCKS5 (no authentication, CONNECT) on one port, telling them apart by the
// first byte. Each accepted client gets a handler thread that routes it
// through the engine, dials, lists it in the connection table and relays.
//
// Owned by the server; Stop wakes the accept loop and every handler, then
// joins them.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "standin_core/conn_table.h"
#include "standin_core/engine.h"
#include "standin_core/sock.h"
#include "standin_core/tcp_server.h"

namespace velquora::standin {

class MixedListener {
 public:
  MixedListener(Engine& engine, ConnTable& table, Listener listener);
  ~MixedListener();

  void Start() { server_.Start(); }
  void Stop() { server_.Stop(); }
  std::string address() const { return server_.address(); }
  int port() const { return server_.port(); }

 private:
  void Handle(Socket client, Waker* waker);
  void HandleSocks(Socket& client, Waker* waker, const std::string& peer);
  void HandleHTTP(Socket& client, char first, Waker* waker, const std::string& peer);
  enum class Proto { Socks5, Connect, HTTP };
  // Routes, dials, answers the client as its protocol expects, then relays.
  // For plain HTTP, `forward` is the rewritten request head for the remote.
  void Serve(Socket& client, Waker* waker, const std::string& peer, Proto proto, const std::string& host,
             int port, const std::string& forward);

  Engine& engine_;
  ConnTable& table_;
  TCPServer server_;
};

// Moves bytes both ways until both sides finished or the waker fires;
// counts client-to-remote bytes as upload and the rest as download.
void Relay(const Socket& client, const Socket& remote, const Waker& waker, TrackedConn* counters);

}  // namespace velquora::standin
