// Sockets, threads and TLS of the test server (POSIX sockets, OpenSSL).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <list>
#include <optional>
#include <thread>
#include <fcntl.h>

#include "httpserver/http_server.h"
#include "base/ascii.h"

namespace velquora::httpserver {
namespace detail {

// One accepted connection as a byte stream, plain or TLS.
class Stream {
 public:
  // Serve deletes through this base type, and the virtual destructor is what lets a TLS stream
  // send its shutdown and free its session.
  virtual ~Stream() = default;
  // >0 bytes read, 0 at end of stream, <0 on error.
  virtual long Read(char* buf, size_t n) = 0;
  // True only when all n bytes were handed over. After false an unknown part may have been sent,
  // so the stream cannot carry another response.
  virtual bool WriteAll(const char* data, size_t n) = 0;
};

class PlainStream : public Stream {
 public:
  // Borrows the descriptor. The connection's thread closes it after Serve has returned and this
  // object is gone.
  explicit PlainStream(int fd) : fd_(fd) {}
  long Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      // A signal may interrupt the blocked call without any data or error on the connection, so it
      // is simply repeated.
      if (r < 0 && errno == EINTR) continue;
      return static_cast<long>(r);
    }
  }
  bool WriteAll(const char* data, size_t n) override {
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a vanished peer into an error return instead of a SIGPIPE.
      // send may take only part of the data, hence the loop.
      ssize_t w = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

 private:
  int fd_;
};

class TlsStream : public Stream {
 public:
  // Takes ownership of the session, which must have completed its handshake.
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  // Runs while the descriptor is still open, since Serve destroys the stream before its caller
  // closes the socket. SSL_free does not close a descriptor set with SSL_set_fd.
  ~TlsStream() override {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  long Read(char* buf, size_t n) override {
    // The length parameter is an int, so larger sizes are capped at 2^30 and the caller gets fewer
    // bytes than it asked for.
    int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (r > 0) return r;
    // Only a proper TLS close by the peer counts as end of stream. A connection that just breaks
    // off is an error.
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
};

// Buffered reading of lines and exact byte counts.
class Reader {
 public:
  // Holds a reference, so the stream has to be declared before the reader and destroyed after it,
  // as Serve does.
  explicit Reader(Stream& s) : s_(s) {}

  // A line without its CRLF (or bare LF). nullopt at end of stream, on error,
  // or when the line exceeds max (then *too_long is set).
  std::optional<std::string> ReadLine(size_t max, bool* too_long) {
    for (;;) {
      // Looks at buffered bytes first, so pipelined requests are answered without another read
      // that could block.
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Stops a peer that sends no newline from growing the buffer without limit. The flag
      // separates this case from a closed connection, where no answer is sent.
      if (buf_.size() - pos_ > max) {
        *too_long = true;
        return std::nullopt;
      }
      if (!Fill()) return std::nullopt;
    }
  }

  // Waits until n bytes are buffered and then moves them over in one step, so out is untouched
  // when the stream ends early.
  bool ReadExact(size_t n, std::string& out) {
    while (buf_.size() - pos_ < n) {
      if (!Fill()) return false;
    }
    out.append(buf_, pos_, n);
    pos_ += n;
    return true;
  }

  bool Buffered() const { return pos_ < buf_.size(); }

 private:
  bool Fill() {
    // Dropping consumed bytes is cheap when nothing is left. With unread data it means moving the
    // tail, so that is put off until more than 65536 bytes have been consumed.
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ > (64 << 10)) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char tmp[16 << 10];
    long r = s_.Read(tmp, sizeof tmp);
    // Callers learn only that no more bytes will come. Whether the peer closed or the read failed
    // makes no difference to them.
    if (r <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(r));
    return true;
  }

  Stream& s_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace detail

namespace {

using detail::Reader;
using detail::PlainStream;
using detail::Stream;
using detail::TlsStream;

// Matches complete list items, trimmed and without regard to case: "Keep-Alive, Upgrade" contains
// "keep-alive", but an item such as "closed" is not "close".
bool ContainsToken(std::string_view list, std::string_view token) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(pos, comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (base::EqualFoldASCII(item, token)) return true;
    pos = comma + 1;
  }
  return false;
}

// HTTP's optional white space around header values and chunk sizes.
std::string_view TrimOWS(std::string_view s) { return base::TrimASCII(s, " \t"); }

const char* StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Uses gmtime_r with a local tm because connection threads format dates at the same time, and
// plain gmtime shares one static result.
std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Produces the peer both as address with port and, through ip, as address alone. IPv6 is bracketed
// in the first form only: "[::1]:54321" with ip "::1". The ports are in network byte order and
// need ntohs.
std::string PeerString(const sockaddr_storage& ss, std::string* ip) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    *ip = host;
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  *ip = host;
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Writes a streamed body, chunked or raw.
class StreamWriter : public Writer {
 public:
  // Created for one streamed response and used on the connection's thread. The stop signal is the
  // server's own, so a producer notices Stop at its next Write or during a Pause.
  StreamWriter(Stream& s, const StopSignal& stop, bool chunked)
      : s_(s), stop_(stop), chunked_(chunked) {}
  bool Write(std::string_view data) override {
    if (failed_ || stop_.Stopped()) return false;
    // Reported as success without sending anything, because a zero-size chunk would tell the peer
    // that the body is complete.
    if (data.empty()) return true;
    bool ok;
    if (chunked_) {
      char head[32];
      int n = std::snprintf(head, sizeof head, "%zx\r\n", data.size());
      // One buffer for the whole frame means one write per piece: 255 bytes become "ff", CRLF, the
      // data and CRLF.
      std::string frame(head, static_cast<size_t>(n));
      frame.append(data);
      frame.append("\r\n");
      ok = s_.WriteAll(frame.data(), frame.size());
    } else {
      ok = s_.WriteAll(data.data(), data.size());
    }
    // Stays set, so a producer that ignores the result cannot write on after a gap, and Finish
    // reports the connection as unusable.
    if (!ok) failed_ = true;
    written_ += data.size();
    return ok;
  }
  bool Pause(std::chrono::milliseconds limit) override {
    return !stop_.Wait(limit) && !failed_;
  }
  // False when the connection must close: also when a raw body ended
  // short of its declared length, so the peer sees the body break off
  // instead of waiting for bytes that will never come.
  bool Finish(std::optional<uint64_t> declared_length) {
    if (failed_ || stop_.Stopped()) return false;
    // A raw body has no end marker, so only the byte count can show that it is complete: 100
    // declared and 60 written closes the connection.
    if (!chunked_) return !declared_length || written_ >= *declared_length;
    return s_.WriteAll("0\r\n\r\n", 5);
  }

 private:
  Stream& s_;
  const StopSignal& stop_;
  bool chunked_;
  bool failed_ = false;
  uint64_t written_ = 0;
};

}  // namespace

struct Server::Impl {
  struct Conn {
    // Read by Stop and cleared by the connection's thread, both under Impl::mu. -1 means already
    // closed.
    int fd = -1;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  int listen_fd = -1;
  // A pipe whose read end is polled together with the listening socket. One byte written by Stop
  // wakes the acceptor at once.
  int wake[2] = {-1, -1};
  SSL_CTX* ssl_ctx = nullptr;
  std::thread acceptor;
  // Guards stopping, conns and each entry's fd. Connection threads take it when they close, so
  // nobody may join them while holding it.
  std::mutex mu;
  bool stopping = false;
  std::list<std::shared_ptr<Conn>> conns;

  // Also cleans up after a Start that failed halfway, which is why every descriptor begins as -1.
  // All threads must be joined by then; Stop sees to that before this runs.
  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
    if (ssl_ctx) SSL_CTX_free(ssl_ctx);
  }

  // Joins the threads of connections that already ended.
  void Reap() {
    std::list<std::shared_ptr<Conn>> done;
    {
      std::lock_guard lock(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->finished) {
          done.push_back(*it);
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The entries were moved out under the lock and are joined outside it. Finished is a thread's
    // last assignment, so the joins are short.
    for (auto& c : done) c->thread.join();
  }
};

Server::Server(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)), impl_(std::make_unique<Impl>()) {}

// Has to stop the threads before any member is destroyed, since they use the handler, the log and
// the stop signal.
Server::~Server() { Stop(); }

bool Server::tls() const { return impl_->ssl_ctx != nullptr; }

std::string Server::HostPort() const {
  if (options_.address.find(':') != std::string::npos)
    return "[" + options_.address + "]:" + std::to_string(port_);
  return options_.address + ":" + std::to_string(port_);
}

std::string Server::URL() const { return (tls() ? "https://" : "http://") + HostPort(); }

std::vector<LogEntry> Server::Log() const {
  std::lock_guard lock(log_mu_);
  return log_;
}

void Server::ClearLog() {
  std::lock_guard lock(log_mu_);
  log_.clear();
}

// Acquires resources one by one and stores each in impl right away, so every error return can
// leave the cleanup to the destructor. The acceptor thread starts last, when all it reads is in
// place.
base::Result<std::unique_ptr<Server>> Server::Start(Options options, Handler handler) {
  std::unique_ptr<Server> s(new Server(std::move(options), std::move(handler)));
  Impl& impl = *s->impl_;
  const Options& o = s->options_;

  // Either file name alone selects TLS. The missing one then makes the loading fail, and the
  // server does not start as plain HTTP.
  if (!o.cert_file.empty() || !o.key_file.empty()) {
    impl.ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (!impl.ssl_ctx ||
        SSL_CTX_use_certificate_chain_file(impl.ssl_ctx, o.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl.ssl_ctx, o.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(impl.ssl_ctx) != 1) {
      // Takes the earliest entry of this thread's OpenSSL error queue, which is the step that
      // failed first. The check above also fails when the key does not belong to the certificate.
      unsigned long e = ERR_get_error();
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      return base::Fail(base::Errorf("httpserver: load certificate {}: {}", o.cert_file, buf));
    }
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST accepts only literal addresses, so no name lookup takes place. AF_UNSPEC lets
  // the literal itself choose between IPv4 and IPv6.
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string port = std::to_string(o.port);
  if (int rc = getaddrinfo(o.address.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Fail(
        base::Errorf("httpserver: bad listen address {}: {}", o.address, gai_strerror(rc)));
  }
  // Close-on-exec keeps the listening socket out of child processes, which could otherwise hold
  // the port open after Stop.
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    return base::Fail(base::Errorf("httpserver: socket: {}", std::strerror(errno)));
  }
  impl.listen_fd = fd;
  int one = 1;
  // Lets a new server bind a fixed port while connections of an earlier one are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int brc = ::bind(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (brc != 0 || ::listen(fd, 128) != 0) {
    return base::Fail(base::Errorf("httpserver: listen on {}:{}: {}", o.address, o.port,
                                   std::strerror(errno)));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks which port was really bound, because a requested 0 means that the system picks one. URL()
  // and HostPort() depend on this value.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  s->port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  if (::pipe2(impl.wake, O_CLOEXEC) != 0) {
    return base::Fail(base::Errorf("httpserver: pipe: {}", std::strerror(errno)));
  }
  Server* self = s.get();
  impl.acceptor = std::thread([self] { self->AcceptLoop(); });
  return s;
}

// Order is essential: signal, wake and join the acceptor, shut down the sockets, join their
// threads, close the listener. Handlers that block on the stop signal are released by the first
// step. A handler must not call this itself, as its thread cannot join itself.
void Server::Stop() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.stopping) return;
    impl.stopping = true;
  }
  stop_.Trigger();
  // Negative when Start failed before the pipe existed; no acceptor is running then either.
  if (impl.wake[1] >= 0) {
    char c = 1;
    (void)!::write(impl.wake[1], &c, 1);
  }
  // Once it has ended, no connection can slip in behind the shutdown pass below and be left
  // blocked.
  if (impl.acceptor.joinable()) impl.acceptor.join();
  {
    std::lock_guard lock(impl.mu);
    for (auto& c : impl.conns) {
      // shutdown ends a blocked recv or send but keeps the descriptor number reserved. Closing it
      // here could hand the same number to another socket while the thread is still using it.
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  std::list<std::shared_ptr<Impl::Conn>> all;
  {
    std::lock_guard lock(impl.mu);
    all.swap(impl.conns);
  }
  // mu is free at this point, because each thread needs it to close its descriptor. Joining under
  // the lock would deadlock.
  for (auto& c : all) c->thread.join();
  if (impl.listen_fd >= 0) {
    ::close(impl.listen_fd);
    // Tells the destructor of Impl that the socket is already closed, so that it is not closed a
    // second time.
    impl.listen_fd = -1;
  }
}

void Server::AcceptLoop() {
  Impl& impl = *impl_;
  for (;;) {
    pollfd fds[2] = {{impl.listen_fd, POLLIN, 0}, {impl.wake[0], POLLIN, 0}};
    // The timeout of one second lets Reap run on an idle server too, so ended threads do not wait
    // for the next connection.
    int pr = ::poll(fds, 2, 1000);
    // An interrupted poll goes on with both revents still zero from the initialisation, so it
    // passes through the checks below and simply polls again.
    if (pr < 0 && errno != EINTR) return;
    if (stop_.Stopped() || (fds[1].revents & POLLIN)) return;
    impl.Reap();
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(impl.listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    // The peer may have given up between poll and accept. That concerns one connection and not the
    // listener, so the loop goes on.
    if (fd < 0) continue;
    int one = 1;
    // Sends small pieces at once instead of collecting them, which Writer::Write promises for
    // streamed bodies.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Incremented before the handshake and before the thread starts: ids begin at 1, follow the
    // accept order and include connections whose TLS setup fails.
    uint64_t id = ++accepted_;
    std::string ip;
    std::string peer = PeerString(ss, &ip);
    auto conn = std::make_shared<Impl::Conn>();
    conn->fd = fd;
    // Covers the check, the thread's creation and the insertion. Stop either sees this connection
    // in the list or has set stopping, in which case the socket is closed right here.
    std::lock_guard lock(impl.mu);
    if (impl.stopping) {
      ::close(fd);
      return;
    }
    // Captures copies, plus a share in conn that keeps fd and finished valid even after the list
    // has dropped the entry.
    conn->thread = std::thread([this, conn, id, peer, ip] {
      // A peer that goes away must not kill the process with SIGPIPE
      // (OpenSSL writes with plain write(2)).
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      // The mask belongs to this thread alone, so the rest of the process keeps its own handling
      // of SIGPIPE.
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      Serve(conn->fd, id, peer, ip);
      // Closing and setting fd to -1 happen under the lock, so Stop cannot shut down a number that
      // the system has since given to another socket.
      std::lock_guard lock(impl_->mu);
      ::close(conn->fd);
      conn->fd = -1;
      conn->finished = true;
    });
    impl.conns.push_back(conn);
  }
}

// Runs on the connection's own thread, so a stalled TLS handshake holds up nobody else. Stop can
// still end it, because the descriptor is already registered in conns.
void Server::Serve(int fd, uint64_t id, const std::string& peer, const std::string& ip) {
  std::unique_ptr<Stream> stream;
  if (impl_->ssl_ctx) {
    SSL* ssl = SSL_new(impl_->ssl_ctx);
    // The session uses the descriptor without owning it, so freeing the session leaves the closing
    // to the connection's thread.
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
    stream = std::make_unique<TlsStream>(ssl);
  } else {
    stream = std::make_unique<PlainStream>(fd);
  }
  // Shared by all requests of the connection: bytes read past the end of one request belong to the
  // next and would be lost with a fresh reader.
  Reader reader(*stream);
  while (!stop_.Stopped()) {
    if (!ServeOne(*stream, reader, id, peer, ip)) return;
  }
}

// Reads, dispatches and answers a single request. It returns true only if the whole request was
// consumed, the response was fully framed and neither side wants to close.
bool Server::ServeOne(Stream& stream, Reader& reader, uint64_t id, const std::string& peer,
                      const std::string& ip) {
  // Answers with an error and gives up the connection, since the position of the next request is
  // unknown after a parse failure. Its constant false lets callers return it directly. Neither
  // handler nor log sees such a request.
  auto reply_error = [&](int status, const std::string& text) {
    Response r = Response::Text(status, text);
    r.close = true;
    Request dummy;
    dummy.method = "GET";
    WriteResponse(stream, dummy, r, false);
    return false;
  };

  bool too_long = false;
  std::optional<std::string> line;
  // Tolerates blank lines ahead of the request line. If the stream ends here the peer is just
  // done, and nothing is sent.
  do {
    line = reader.ReadLine(options_.max_header_bytes, &too_long);
    if (!line) return too_long ? reply_error(431, "request line too long") : false;
  } while (line->empty());

  Request req;
  {
    size_t sp1 = line->find(' ');
    // Without a first space the second search is skipped and sp2 is npos as well, so one check
    // covers both cases.
    size_t sp2 = sp1 == std::string::npos ? sp1 : line->find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos)
      return reply_error(400, "malformed request line");
    req.method = line->substr(0, sp1);
    req.target = line->substr(sp1 + 1, sp2 - sp1 - 1);
    req.proto = line->substr(sp2 + 1);
    if (req.proto != "HTTP/1.1" && req.proto != "HTTP/1.0")
      return reply_error(400, "unsupported protocol");
  }
  size_t header_bytes = line->size();
  for (;;) {
    auto h = reader.ReadLine(options_.max_header_bytes, &too_long);
    if (!h) return too_long ? reply_error(431, "header too long") : false;
    if (h->empty()) break;
    header_bytes += h->size();
    // Limits the sum over all lines, which many short headers could exceed although each of them
    // passes ReadLine.
    if (header_bytes > options_.max_header_bytes) return reply_error(431, "headers too large");
    size_t colon = h->find(':');
    // A line that starts with a colon has no name and is refused. The value may be empty, and
    // colons inside it are kept.
    if (colon == std::string::npos || colon == 0) return reply_error(400, "malformed header");
    req.headers.Add(h->substr(0, colon), std::string(TrimOWS(std::string_view(*h).substr(colon + 1))));
  }

  // Absolute-form targets (what a client sends to a proxy) name the
  // resource after the authority.
  std::string origin_form = req.target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin_form.size() > scheme.size() &&
        base::EqualFoldASCII(std::string_view(origin_form).substr(0, scheme.size()), scheme)) {
      size_t slash = origin_form.find_first_of("/?", scheme.size());
      std::string rest = slash == std::string::npos ? "/" : origin_form.substr(slash);
      if (rest.front() == '?') rest = "/" + rest;
      origin_form = rest;
      break;
    }
  }
  size_t q = origin_form.find('?');
  req.path = origin_form.substr(0, q);
  if (q != std::string::npos) req.raw_query = origin_form.substr(q + 1);
  // The path stays percent-encoded while the query is decoded here, so a handler that needs the
  // received bytes uses raw_query.
  req.query = Values::Parse(req.raw_query);
  req.host = req.headers.Get("Host");
  req.peer = peer;
  req.peer_ip = ip;
  req.connection_id = id;
  req.tls = impl_->ssl_ctx != nullptr;
  req.stop = &stop_;

  // A client that sent this header may wait for the interim line before sending its body, so
  // reading first could leave both sides waiting. HTTP/1.0 has no interim responses.
  if (base::EqualFoldASCII(req.headers.Get("Expect"), "100-continue") && req.proto == "HTTP/1.1") {
    if (!stream.WriteAll("HTTP/1.1 100 Continue\r\n\r\n", 25)) return false;
  }

  std::string te = req.headers.Get("Transfer-Encoding");
  // Takes precedence over Content-Length, which is not looked at when this header is present.
  if (!te.empty()) {
    if (!ContainsToken(te, "chunked")) return reply_error(501, "unsupported transfer encoding");
    for (;;) {
      auto size_line = reader.ReadLine(1024, &too_long);
      if (!size_line) return too_long ? reply_error(400, "bad chunk") : false;
      std::string_view sz = *size_line;
      sz = sz.substr(0, sz.find(';'));
      sz = TrimOWS(sz);
      // The limit of 15 hex digits keeps the value below 2^60, so the sum with the current body
      // size cannot wrap around a 64-bit size_t and pass the body limit.
      if (sz.empty() || sz.size() > 15) return reply_error(400, "bad chunk size");
      size_t n = 0;
      for (char c : sz) {
        int v = base::HexDigitValue(c);
        if (v < 0) return reply_error(400, "bad chunk size");
        n = n * 16 + static_cast<size_t>(v);
      }
      // Tested before the chunk is read, so an oversized body is refused without being buffered.
      // The sum covers all chunks so far.
      if (req.body.size() + n > options_.max_body_bytes) return reply_error(413, "body too large");
      if (n == 0) break;
      if (!reader.ReadExact(n, req.body)) return false;
      std::string crlf;
      // Each chunk's data is followed by its own CRLF. Anything else means that the announced size
      // was wrong and the framing is lost.
      if (!reader.ReadExact(2, crlf) || crlf != "\r\n") return reply_error(400, "bad chunk end");
    }
    // The trailers end with an empty line. Their content is ignored, but it must be consumed
    // before the next request can be read.
    for (;;) {  // trailers
      auto t = reader.ReadLine(options_.max_header_bytes, &too_long);
      if (!t) return false;
      if (t->empty()) break;
    }
  } else if (req.headers.Has("Content-Length")) {
    std::string cl(TrimOWS(req.headers.Get("Content-Length")));
    // Rejects signs, inner spaces and lists such as "5, 5". At most 18 digits cannot exceed 64
    // bits, so stoull does not throw.
    if (cl.empty() || cl.size() > 18 || cl.find_first_not_of("0123456789") != std::string::npos)
      return reply_error(400, "bad content length");
    size_t n = std::stoull(cl);
    if (n > options_.max_body_bytes) return reply_error(413, "body too large");
    if (!reader.ReadExact(n, req.body)) return false;
  }

  std::string ctype = req.headers.Get("Content-Type");
  // Parameters after ';' are ignored, so "application/x-www-form-urlencoded; charset=utf-8" is
  // parsed as a form too. The raw body stays available beside it.
  if (base::EqualFoldASCII(ctype.substr(0, ctype.find(';')), "application/x-www-form-urlencoded"))
    req.form = Values::Parse(req.body);

  bool keep = options_.keep_alive;
  std::string conn_hdr = req.headers.Get("Connection");
  // An HTTP/1.0 client has to ask for a kept connection, an HTTP/1.1 client gets it by default.
  // Each step can only clear keep, so keep_alive = false in the options is final.
  if (req.proto == "HTTP/1.0") keep = keep && ContainsToken(conn_hdr, "keep-alive");
  if (ContainsToken(conn_hdr, "close")) keep = false;

  Response resp;
  // Nothing may escape from the connection's thread, as that would terminate the process. A
  // failing handler therefore gives a 500, and the connection can still be kept.
  try {
    resp = handler_(req);
  } catch (const std::exception& e) {
    resp = Response::Text(500, std::string("handler failed: ") + e.what());
  } catch (...) {
    resp = Response::Text(500, "handler failed");
  }
  if (resp.close) keep = false;
  {
    // Handlers run without this lock. The entry is added before the write, so a test that has
    // received the response can rely on finding it.
    std::lock_guard lock(log_mu_);
    log_.push_back({req.method, req.target, resp.status, id, peer});
  }
  // Evaluated from left to right: the response is always attempted, and only then do keep and the
  // stop signal decide about a further request.
  return WriteResponse(stream, req, resp, keep) && keep && !stop_.Stopped();
}

// Sends the head and then, if there is one, the body. A plain body is framed by its length, a
// streamed one by chunks or by the handler's own Content-Length.
bool Server::WriteResponse(Stream& stream, const Request& req, const Response& resp, bool keep) {
  bool no_body = req.method == "HEAD" || resp.status == 204 || resp.status == 304 ||
                 (resp.status >= 100 && resp.status < 200);
  bool has_length = resp.headers.Has("Content-Length");
  bool chunked = resp.stream && !has_length && !no_body;
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + StatusText(resp.status) + "\r\n";
  for (const auto& [n, v] : resp.headers.entries()) {
    // Both headers are written below from keep and chunked, so a handler's version is dropped to
    // avoid contradicting the real framing.
    if (base::EqualFoldASCII(n, "Connection") || base::EqualFoldASCII(n, "Transfer-Encoding")) continue;
    head += n + ": " + v + "\r\n";
  }
  if (!resp.headers.Has("Date")) head += "Date: " + HttpDate() + "\r\n";
  // Statuses that never have a body get no computed length. HEAD does get one, as it describes the
  // body a GET would return.
  if (!resp.stream && !has_length && resp.status != 204 && resp.status != 304 &&
      !(resp.status >= 100 && resp.status < 200))
    head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  // A streamed body without a length ends only when the connection closes
  // (HEAD aside), so such a response cannot keep the connection.
  head += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  head += "\r\n";
  if (!no_body && !resp.stream) {
    head += resp.body;
    return stream.WriteAll(head.data(), head.size());
  }
  if (!stream.WriteAll(head.data(), head.size())) return false;
  // For HEAD and the statuses without a body the stream callback is not called at all.
  if (no_body) return true;
  StreamWriter w(stream, stop_, chunked);
  // The head has been sent, so a throwing producer can only be signalled by closing. The end
  // marker is left out, and a chunked body is recognisably incomplete.
  try {
    resp.stream(w);
  } catch (...) {
    return false;
  }
  std::optional<uint64_t> declared;
  if (has_length) {
    std::string cl(TrimOWS(resp.headers.Get("Content-Length")));
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    // The number must fill the whole trimmed value. Otherwise declared stays empty, and Finish
    // makes no length comparison.
    if (ec == std::errc() && end == cl.data() + cl.size()) declared = n;
  }
  return w.Finish(declared);
}

}  // namespace velquora::httpserver
