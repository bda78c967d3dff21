// Listener: a loopback TCP listener that hands each accepted connection to a
// callback on its own thread, for the sandbox's relays and DNS responder.
//
// Stop() closes the listener, wakes every connection's waits (they poll the
// listener's stop pipe beside their sockets), and joins every thread; the
// destructor calls it. Callbacks must wait only through WaitReadable() or
// their own poll that includes stop_fd(), so that Stop() never hangs on a
// silent peer. Linux only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace velquora::sandbox {

// An owned socket descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

class Listener {
 public:
  using Serve = std::function<void(Fd conn, const std::string& peer_ip)>;

  // Listens on address:port (port 0: the system picks one).
  static base::Result<std::unique_ptr<Listener>> Start(const std::string& address, uint16_t port,
                                                       Serve serve);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void Stop();
  uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  // Readable (hung up) once Stop() has begun.
  int stop_fd() const { return stop_read_.get(); }
  bool stopping() const { return stopping_.load(); }

 private:
  Listener() = default;
  void AcceptLoop();

  std::string address_;
  uint16_t port_ = 0;
  Serve serve_;
  Fd listen_;
  Fd stop_read_;
  Fd stop_write_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  struct Conn {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Conn> conns_;
};

// Socket helpers shared by the sandbox's servers; every wait also ends when
// stop_fd becomes readable.

// Waits until fd is readable; false on stop or after timeout_ms (-1: none).
bool WaitReadable(int fd, int stop_fd, int timeout_ms = -1);
// Reads exactly n bytes; false on end of stream, error or stop.
bool ReadFull(int fd, int stop_fd, void* buf, size_t n, int timeout_ms = 30000);
bool WriteAll(int fd, const void* data, size_t n);
// Connects to host:port over IPv4, leaving from source_ip when it is not
// empty (bound before connect). host may be a name ("localhost").
base::Result<Fd> DialFrom(const std::string& source_ip, const std::string& host, uint16_t port);
// Copies bytes both ways until both sides end or stop; adds the byte counts
// to up (client to target) and down (target to client).
void Pipe(int client, int target, int stop_fd, std::atomic<uint64_t>& up,
          std::atomic<uint64_t>& down);

}  // namespace velquora::sandbox
