// httpserver: a small in-process HTTP/1.1 server for tests and the sandbox.
//
// Owns one listening socket on a loopback address and a thread per accepted
// connection. Serves keep-alive, Content-Length and chunked request bodies,
// plain or streamed (chunked) responses, and optionally TLS with a given
// certificate and key. Every request is handed to one handler callback; the
// server keeps a log of what it answered and counts the connections it
// accepted, so tests can see whether a client reused a connection.
//
// Called by unit and integration tests (fake panel, IP-echo servers, the HTTP
// client's own tests) and by the sandbox service. Stop() closes every
// connection and joins every thread; the destructor calls it.
//
// Must never listen on anything but the address it is given (tests give
// loopback addresses) and never outlive its handler's captures: Stop() returns
// only after every handler call has returned. Handlers that block must watch
// Request::stop so that Stop() can end them. Runs on Linux and Windows over
// the platform TCP streams; HTTPS only where TLSAvailable().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/headers.h"

namespace velquora::platform {
class TCPConn;
}  // namespace velquora::platform

namespace velquora::httpserver {

namespace detail {
class Stream;
class Reader;
}  // namespace detail

// Case-insensitive, order-preserving header list.
using Headers = base::Headers;

// Decoded name/value pairs of a query string or a urlencoded form, in order.
class Values {
 public:
  // Parses "a=1&b=x+y&c=%E4%B8%AD"; '+' is a space, bad escapes are kept
  // literally.
  static Values Parse(std::string_view encoded);
  void Add(std::string name, std::string value);
  std::string Get(std::string_view name) const;  // first value or ""
  bool Has(std::string_view name) const;
  std::vector<std::string> GetAll(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Percent-decoding as used by query strings ('+' becomes a space when
// plus_is_space).
std::string UnescapeQuery(std::string_view s, bool plus_is_space = true);

// The IMF-fixdate form of an HTTP Date header: "Tue, 15 Dec 2026 14:34:41 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

// Lets a blocking handler or a stream producer notice that the server stops.
class StopSignal {
 public:
  bool Stopped() const { return stopped_.load(); }
  // Waits up to `limit` in real time; true when the server is stopping.
  bool Wait(std::chrono::milliseconds limit) const;
  // Waits until the server stops.
  void Wait() const;
  void Trigger();

 private:
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // the raw request target: "/a/b?x=1" (or absolute-form)
  std::string path;        // target's path without the query, still percent-encoded
  std::string raw_query;   // after '?', without it
  Values query;            // parsed raw_query
  Values form;             // parsed body when Content-Type is urlencoded
  std::string proto;       // "HTTP/1.1" or "HTTP/1.0"
  Headers headers;
  std::string body;
  std::string host;        // the Host header
  std::string peer;        // "127.0.0.1:54321"
  std::string peer_ip;     // "127.0.0.1"
  uint64_t connection_id = 0;  // 1 for the first accepted connection, ...
  bool tls = false;
  const StopSignal* stop = nullptr;  // never null inside a handler
};

// Writes the body of a streamed response.
class Writer {
 public:
  virtual ~Writer() = default;
  // Sends one piece of the body right away. False when the peer is gone or
  // the server is stopping: the producer should return.
  virtual bool Write(std::string_view data) = 0;
  // Waits up to `limit` (real time, for pacing slow downloads); false when
  // the server is stopping.
  virtual bool Pause(std::chrono::milliseconds limit) = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is produced by this callback instead of `body`: sent
  // chunked, or raw when the handler set a Content-Length header. A raw
  // body that ends short of its Content-Length closes the connection, which
  // is how a test makes a body break off after the status.
  std::function<void(Writer&)> stream;
  // Close the connection after this response.
  bool close = false;

  static Response Text(int status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response JSON(int status, std::string body);
  static Response Redirect(int status, std::string location);
};

using Handler = std::function<Response(const Request&)>;

struct Options {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: the system picks one
  // PEM files; both set means the server speaks TLS (HTTPS).
  std::string cert_file;
  std::string key_file;
  // false: every response closes its connection.
  bool keep_alive = true;
  size_t max_header_bytes = 64 << 10;
  size_t max_body_bytes = 64 << 20;  // larger bodies get 413 and a close
};

// One answered request, for assertions.
struct LogEntry {
  std::string method;
  std::string target;
  int status = 0;
  uint64_t connection_id = 0;
  std::string peer;
};

class Server {
 public:
  // Listens and starts accepting. The handler runs on connection threads,
  // possibly concurrently.
  static base::Result<std::unique_ptr<Server>> Start(Options options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener and every connection and joins every thread.
  // Idempotent.
  void Stop();

  uint16_t port() const { return port_; }
  const std::string& address() const { return options_.address; }
  bool tls() const;
  // "http://127.0.0.1:PORT" or "https://..." (no trailing slash).
  std::string URL() const;
  // "127.0.0.1:PORT".
  std::string HostPort() const;

  // Connections accepted so far (TLS handshake failures included).
  uint64_t ConnectionsAccepted() const { return accepted_.load(); }
  std::vector<LogEntry> Log() const;
  void ClearLog();

 private:
  struct Impl;
  Server(Options options, Handler handler);
  void AcceptLoop();
  void Serve(platform::TCPConn& conn, uint64_t id, const std::string& peer, const std::string& ip);
  bool ServeOne(detail::Stream& stream, detail::Reader& reader, uint64_t id,
                const std::string& peer, const std::string& ip);
  bool WriteResponse(detail::Stream& stream, const Request& req, const Response& resp, bool keep);

  Options options_;
  Handler handler_;
  uint16_t port_ = 0;
  std::atomic<uint64_t> accepted_{0};
  mutable std::mutex log_mu_;
  std::vector<LogEntry> log_;
  StopSignal stop_;
  std::unique_ptr<Impl> impl_;
};

// Whether this build can serve HTTPS (POSIX: yes; Windows: no TLS library to
// serve with). Tests that need an HTTPS peer skip with a message when not.
bool TLSAvailable();

// A throwaway self-signed certificate (and its key), valid now for a day,
// with the given names as subject alternative names (IP addresses become IP
// entries). Written as PEM files into `dir`.
struct TestCertificate {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  std::string cert_pem;
  // Its file name in a hashed certificate directory (c_rehash's
  // "<subject hash>.0"), where OpenSSL looks an authority up by subject.
  std::string hashed_name;
};
base::Result<TestCertificate> GenerateTestCertificate(
    const std::filesystem::path& dir,
    const std::vector<std::string>& names = {"127.0.0.1", "localhost"});

}  // namespace velquora::httpserver
