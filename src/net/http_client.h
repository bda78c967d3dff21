// HTTPClient: the one HTTP interface of the program.
//
// Owns nothing but connections; callers describe each client's transport once
// (ClientOptions) and then issue requests. A request reads the response body
// into memory through a byte limit, so every answer is read through a limit
// and drained/closed on every path by construction: the client keeps at most
// `body_limit` bytes in the Response, then discards at most `drain_limit`
// further bytes so the connection can be reused, and has the backend drop the
// connection if even more is left.
//
// The system proxy and the *_proxy environment variables are never used: the
// proxy is exactly ClientOptions::proxy. TLS certificates are always verified.
//
// Failures carry a TransportError payload whose kind tells canceled,
// time-out, name resolution and other apart (the panel maps them to different
// user messages), and whose status says whether the answer's head had already
// arrived (a body that broke off). A canceled Context aborts a transfer
// within 100 ms.
//
// The rules of HTTP that do not depend on the operating system (redirects,
// the time-outs, the byte limit, URL checks, classification) live in
// http_client.cpp over a one-request backend (http_backend.h): libcurl on
// POSIX, WinHTTP on Windows. No backend type appears in this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/headers.h"

namespace velquora::net {

// Case-insensitive, order-preserving header list.
using Headers = base::Headers;

struct ClientOptions {
  // Zero means no limit of that kind.
  base::Duration connect_timeout{};          // TCP connect
  base::Duration tls_handshake_timeout{};    // TLS handshake after connect
  base::Duration response_header_timeout{};  // request sent -> headers received
  base::Duration request_timeout{};          // whole exchange, body included
  bool keep_alive = true;
  // Idle connections kept per host for reuse (0 or less keeps none).
  int max_idle_per_host = 2;
  // "" for a direct connection, or "http://127.0.0.1:PORT".
  std::string proxy;
  // Follow redirects as a browser does (303/301/302 POST becomes GET, at most
  // this many hops); 0 returns the redirect response itself.
  int max_redirects = 10;
  // Extra name resolution entries "host:port:address" (tests and the sandbox
  // map service host names onto loopback addresses).
  std::vector<std::string> resolve;
  // A PEM file of the certificate authorities to trust instead of the
  // system store ("" = the system store). Sandbox builds point it at the
  // sandbox's own authority.
  std::string ca_file;
  // Local address to bind outgoing connections to ("" = any).
  std::string local_address;
  // The clock that runs the time-outs above (nullptr = SystemClock()); tests
  // hand in a ManualClock and advance it instead of waiting.
  base::Clock* clock = nullptr;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Bytes of the body kept in Response::body. When the server sends more,
  // Response::body_truncated is set and body holds exactly this many bytes.
  size_t body_limit = 4 << 20;
  // Unread bytes past body_limit that are read and discarded to keep the
  // connection reusable; beyond that the connection is dropped.
  size_t drain_limit = 64 << 10;
};

struct Response {
  int status = 0;
  std::string protocol;  // "HTTP/1.1", "HTTP/2"
  Headers headers;
  std::string body;
  bool body_truncated = false;
  std::string final_url;  // after redirects
};

enum class ErrorKind {
  Canceled,       // the Context was canceled
  Timeout,        // the Context's deadline or one of the client's time-outs
  NameResolution, // the host name could not be resolved
  Other,          // connection refused, TLS failure, protocol error, ...
};

// Payload of every error returned by HTTPClient::Do.
struct TransportError {
  ErrorKind kind = ErrorKind::Other;
  // The answer's status when its status line and headers had arrived and
  // the body could not be read to its end; 0 when no answer was obtained.
  int status = 0;
  // The URL the failed exchange asked for (the last one after redirects).
  std::string url;
};

// The kind of an error returned by Do (ErrorKind::Other when it carries no payload).
ErrorKind Classify(const base::Error& err);

// The cause of an error returned by Do without the method and URL its text
// starts with ("context canceled", "transfer closed with 96 bytes remaining
// to read"), for messages that must not repeat the URL; the whole text for
// any other error.
std::string FailureCause(const base::Error& err);

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Sends the request and reads the answer. Any HTTP status is a success
  // here; only transport failures are errors.
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& req) = 0;
};

// A client of the platform's backend with these options. Thread-safe: one
// client may serve concurrent requests.
std::unique_ptr<HTTPClient> NewClient(const ClientOptions& options);

}  // namespace velquora::net
