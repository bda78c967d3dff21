// The one-request backend under HTTPClient.
//
// A backend performs exactly one exchange: it opens (or reuses) a
// connection, writes the request, and reports the answer's head and body
// pieces as they arrive. Everything else a request needs - redirects, the
// time-outs, the body limit and draining, URL checks, error texts and
// classification - is done once, portably, by the client in http_client.cpp,
// so every backend behaves alike by construction and one contract test suite
// covers them all.
//
// Owns the connections of its client (reused only within one origin, at most
// ClientOptions::max_idle_per_host idle ones). Called only by the portable
// client. Must never follow a redirect, apply a time-out of its own, use a
// proxy other than ClientOptions::proxy, or skip certificate verification.
//
// Implementations: libcurl (http_client_curl_posix.cpp), Windows
// (http_client_win.cpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace velquora::net {

// One request as the portable client hands it to a backend: the URL is
// absolute http or https with a host, the method is upper case, and the
// headers are exactly what goes on the wire besides the framing ones.
struct Exchange {
  std::string method;
  std::string url;
  // "scheme://host:port": a connection is reused only for the same origin.
  std::string origin;
  bool https = false;
  const Headers* headers = nullptr;
  const std::string* body = nullptr;
};

// What a backend reports while an exchange runs, always on the thread that
// called Backend::Run. Every callback returns quickly.
class ExchangeObserver {
 public:
  virtual ~ExchangeObserver() = default;
  // The TCP connection (to the server or the proxy) is up; also reported
  // for a reused connection.
  virtual void OnConnected() = 0;
  // The TLS session is established (https only).
  virtual void OnSecured() = 0;
  // The whole request, body included, has been written.
  virtual void OnRequestSent() = 0;
  // The status line and headers of the final answer (interim 1xx answers
  // are not reported). Called at most once, before any body piece.
  virtual void OnResponse(int status, std::string protocol, Headers headers) = 0;
  // A piece of the body. Returning false ends the exchange at once; its
  // connection is then closed rather than reused.
  virtual bool OnBody(std::string_view data) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Runs one exchange. Ok once the answer was read to its end or the
  // observer stopped it. A failure carries a TransportError payload (its
  // kind; the status is the client's business) and a text that names the
  // cause only, without method or URL. Returns within 100 ms of ctx being
  // done; the client then reports the context's reason, whatever the
  // backend's error says.
  virtual base::Status Run(const base::Context& ctx, const Exchange& exchange,
                           ExchangeObserver& observer) = 0;
};

// The platform's backend with the transport settings of `options` (proxy,
// trust, resolve entries, local address, keep-alive); the time-outs are the
// client's.
std::unique_ptr<Backend> NewPlatformBackend(const ClientOptions& options);

// The portable client over a given backend; NewClient(options) is this with
// NewPlatformBackend(options).
std::unique_ptr<HTTPClient> NewClient(const ClientOptions& options,
                                      std::unique_ptr<Backend> backend);

}  // namespace velquora::net
