// Plain TCP streams with cancellation: dial, listen, accept, read and write,
// each bounded by a base::Context (its cancellation or deadline ends a
// blocked call promptly - at once on POSIX, within 50 ms on Windows - with
// the context's error, which Is() finds through the wrapping).
//
// Used by the DNS relay probe (a SOCKS5 conversation with the user's relay)
// and by tests that need a scripted peer. Addresses are IP literals with a
// port ("127.0.0.1:1080", "[::1]:53"): nothing here resolves names, so no call
// can block outside the context's control. Never logs.
//
// A connection may have one reader and one writer at a time; Close must not
// race with either (cancel their contexts first).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velquora::platform {

// End of stream before any byte of a ReadFull ("EOF"), and in the middle of
// one ("unexpected EOF").
const base::Error& ErrEOF();
const base::Error& ErrUnexpectedEOF();

class TCPConn {
 public:
  virtual ~TCPConn() = default;
  // Reads what is available, at least one byte; 0 means the peer closed.
  virtual base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) = 0;
  // Writes all of data.
  virtual base::Status Write(const base::Context& ctx, std::string_view data) = 0;
  // Closes both directions; idempotent (the destructor closes too).
  virtual void Close() = 0;
  // Ends our sending direction; the peer reads end of stream.
  virtual void CloseWrite() = 0;
  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;
};

// Reads exactly n bytes.
base::Result<std::string> ReadFull(const base::Context& ctx, TCPConn& conn, size_t n);

// Connects to "ip:port" or "[ipv6]:port".
base::Result<std::unique_ptr<TCPConn>> DialTCP(const base::Context& ctx, std::string_view address);

class TCPListener {
 public:
  virtual ~TCPListener() = default;
  virtual base::Result<std::unique_ptr<TCPConn>> Accept(const base::Context& ctx) = 0;
  virtual int Port() const = 0;
  // "127.0.0.1:PORT" or "[::1]:PORT".
  virtual std::string Address() const = 0;
};

// Listens on "ip:port" (port 0: the system picks one).
base::Result<std::unique_ptr<TCPListener>> ListenTCP(std::string_view address);

}  // namespace velquora::platform
