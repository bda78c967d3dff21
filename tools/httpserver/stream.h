// Internal to the test server: an accepted connection as a byte stream, plain
// or TLS. The TLS side is the server's one platform-specific piece: OpenSSL
// on POSIX (tls_posix.cpp); the Windows build has no TLS library to serve
// with (tls_win.cpp says so).
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/tcp.h"

namespace velquora::httpserver::detail {

class Stream {
 public:
  virtual ~Stream() = default;
  // >0 bytes read, 0 at end of stream, <0 on error.
  virtual long Read(char* buf, size_t n) = 0;
  virtual bool WriteAll(const char* data, size_t n) = 0;
};

// The connection as it is, every call bounded by the server's context.
class PlainStream : public Stream {
 public:
  PlainStream(platform::TCPConn& conn, const base::Context& ctx) : conn_(conn), ctx_(ctx) {}
  long Read(char* buf, size_t n) override {
    auto r = conn_.Read(ctx_, buf, n);
    return r ? static_cast<long>(*r) : -1;
  }
  bool WriteAll(const char* data, size_t n) override {
    return conn_.Write(ctx_, std::string_view(data, n)).has_value();
  }

 private:
  platform::TCPConn& conn_;
  const base::Context& ctx_;
};

// The server's certificate and key, loaded once; hands out one TLS stream per
// accepted connection.
class TLSContext {
 public:
  virtual ~TLSContext() = default;
  // Runs the server side of the handshake over `conn`; nullptr when it fails.
  virtual std::unique_ptr<Stream> Accept(platform::TCPConn& conn, const base::Context& ctx) = 0;
};

base::Result<std::unique_ptr<TLSContext>> NewTLSContext(const std::string& cert_file,
                                                        const std::string& key_file);

}  // namespace velquora::httpserver::detail
