// TLS for the test server (OpenSSL). The handshake and records run over the
// platform TCP connection through a BIO of our own, so a stopping server ends
// a blocked TLS read the same way it ends a plain one: by its context.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

#include "httpserver/http_server.h"
#include "httpserver/stream.h"

namespace velquora::httpserver {

bool TLSAvailable() { return true; }

namespace detail {
namespace {

// What the BIO reads from and writes to.
struct Wire {
  // Both pointers are borrowed: the connection and the context must outlive the stream that uses
  // them.
  platform::TcpConn* conn;
  const base::Context* ctx;
};

int WireWrite(BIO* b, const char* data, int n) {
  auto* w = static_cast<Wire*>(BIO_get_data(b));
  // With the retry flags cleared, OpenSSL takes a -1 as final instead of reporting that the call
  // should be repeated.
  BIO_clear_retry_flags(b);
  if (n <= 0) return 0;
  return w->conn->Write(*w->ctx, std::string_view(data, static_cast<size_t>(n))) ? n : -1;
}

int WireRead(BIO* b, char* buf, int n) {
  auto* w = static_cast<Wire*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (n <= 0) return 0;
  auto r = w->conn->Read(*w->ctx, buf, static_cast<size_t>(n));
  if (!r) return -1;
  return static_cast<int>(*r);  // 0: the peer closed
}

// OpenSSL flushes the BIO during the handshake and needs a positive result to go on. WireWrite
// buffers nothing, so a flush has no work to do and just reports success.
long WireCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* WireMethod() {
  // A function-local static is initialised once even when several threads get here together;
  // connections share the table, which is not freed.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "httpserver-tcp");
    BIO_meth_set_write(m, WireWrite);
    BIO_meth_set_read(m, WireRead);
    BIO_meth_set_ctrl(m, WireCtrl);
    return m;
  }();
  return method;
}

class TLSStream : public Stream {
 public:
  TLSStream(SSL* ssl, std::unique_ptr<Wire> wire) : ssl_(ssl), wire_(std::move(wire)) {}
  ~TLSStream() override {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  long Read(char* buf, size_t n) override {
    int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (r > 0) return r;
    return SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  bool WriteAll(const char* data, size_t n) override {
    while (n > 0) {
      int w = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

 private:
  SSL* ssl_;
  std::unique_ptr<Wire> wire_;
};

class OpenSSLContext : public TLSContext {
 public:
  explicit OpenSSLContext(SSL_CTX* ctx) : ctx_(ctx) {}
  ~OpenSSLContext() override { SSL_CTX_free(ctx_); }

  std::unique_ptr<Stream> Accept(platform::TcpConn& conn, const base::Context& ctx) override {
    auto wire = std::make_unique<Wire>(Wire{&conn, &ctx});
    BIO* bio = BIO_new(WireMethod());
    BIO_set_data(bio, wire.get());
    BIO_set_init(bio, 1);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_bio(ssl, bio, bio);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return nullptr;
    }
    return std::make_unique<TLSStream>(ssl, std::move(wire));
  }

 private:
  SSL_CTX* ctx_;
};

}  // namespace

base::Result<std::unique_ptr<TLSContext>> NewTLSContext(const std::string& cert_file,
                                                        const std::string& key_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    char buf[256] = {0};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    if (ctx) SSL_CTX_free(ctx);
    return base::Fail(base::Errorf("httpserver: load certificate {}: {}", cert_file, buf));
  }
  return std::unique_ptr<TLSContext>(std::make_unique<OpenSSLContext>(ctx));
}

}  // namespace detail
}  // namespace velquora::httpserver
