// Accept loop plus one handler thread per client, with a Waker per client so
// that Stop can end every handler promptly and join it. Used by the mixed
// listener and by the controller.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/task_group.h"
#include "standin_core/sock.h"

namespace velquora::standin {

class TCPServer {
 public:
  using Handler = std::function<void(Socket client, Waker* waker)>;
  TCPServer(Listener listener, Handler handler);
  ~TCPServer();

  void Start();
  // Stops accepting, wakes every handler, joins them, closes the listener.
  void Stop();
  std::string address() const { return address_; }
  int port() const { return port_; }

 private:
  void AcceptLoop();

  Listener listener_;
  Handler handler_;
  std::string address_;
  int port_ = 0;
  Waker stop_;
  std::thread accept_thread_;
  base::TaskGroup handlers_;  // one task per client connection
  std::mutex mu_;
  std::set<Waker*> live_;
};

}  // namespace velquora::standin
