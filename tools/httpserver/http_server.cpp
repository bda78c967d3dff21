// Connections and threads of the test server, over the platform's TCP
// streams so the same server runs inside Linux and Windows test processes.
// TLS is the one platform-specific piece (tls_posix.cpp / tls_win.cpp).
//
// Stop() cancels the server's context, which ends every blocked accept, read
// and write (at once on POSIX, within 50 ms on Windows), so no socket is ever
// closed under a thread that is still using it.
#include <charconv>
#include <chrono>
#include <cstring>
#include <list>
#include <optional>
#include <thread>

#include "base/ascii.h"
#include "httpserver/http_server.h"
#include "httpserver/stream.h"
#include "platform/tcp.h"

namespace velquora::httpserver {
namespace detail {

// Buffered reading of lines and exact byte counts.
class Reader {
 public:
  explicit Reader(Stream& s) : s_(s) {}

  // A line without its CRLF (or bare LF). nullopt at end of stream, on error,
  // or when the line exceeds max (then *too_long is set).
  std::optional<std::string> ReadLine(size_t max, bool* too_long) {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Tested while no LF is buffered, so a peer that sends one endless line cannot make buf_
      // grow without bound.
      if (buf_.size() - pos_ > max) {
        *too_long = true;
        return std::nullopt;
      }
      if (!Fill()) return std::nullopt;
    }
  }

  // Appends to out, so chunk after chunk can be gathered into one body. On failure out is left
  // untouched, because bytes are copied only once all n are buffered.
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
  // Drops consumed bytes before reading more. A fully consumed buffer is just cleared; a partly
  // consumed one is shifted only after 64 KiB have been used up, which avoids moving the unread
  // tail on every call.
  bool Fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ > (64 << 10)) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char tmp[16 << 10];
    long r = s_.Read(tmp, sizeof tmp);
    // End of stream and a read error look the same to callers: both end the connection's reading.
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

using detail::PlainStream;
using detail::Reader;
using detail::Stream;

// Matches whole comma-separated items without regard to case, so "close" is found in "Keep-Alive,
// Close" but not in "closed". An empty list holds one empty item and matches no real token.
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
    // An unlisted code, which a test may script, still gets a reason phrase.
    default: return "Status";
  }
}

// "127.0.0.1" of "127.0.0.1:54321", "::1" of "[::1]:54321".
std::string HostOf(const std::string& address) {
  // The last colon is the one before the port; an IPv6 address has others before it.
  size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Writes a streamed body, chunked or raw.
class StreamWriter : public Writer {
 public:
  StreamWriter(Stream& s, const StopSignal& stop, bool chunked)
      : s_(s), stop_(stop), chunked_(chunked) {}
  bool Write(std::string_view data) override {
    if (failed_ || stop_.Stopped()) return false;
    // An empty piece must not reach the chunked branch: a chunk of size 0 is the end-of-body mark,
    // and the client would take the body as complete.
    if (data.empty()) return true;
    bool ok;
    if (chunked_) {
      char head[32];
      // The size goes out in hex, so 26 bytes are framed as "1a", CRLF, the data, CRLF. The frame
      // is built first and handed over in one write.
      int n = std::snprintf(head, sizeof head, "%zx\r\n", data.size());
      std::string frame(head, static_cast<size_t>(n));
      frame.append(data);
      frame.append("\r\n");
      ok = s_.WriteAll(frame.data(), frame.size());
    } else {
      ok = s_.WriteAll(data.data(), data.size());
    }
    if (!ok) failed_ = true;
    written_ += data.size();
    return ok;
  }
  bool Pause(std::chrono::milliseconds limit) override {
    // StopSignal::Wait returns true when the server is stopping, hence the negation. An earlier
    // failed write also tells the producer to give up.
    return !stop_.Wait(limit) && !failed_;
  }
  // False when the connection must close: also when a raw body ended
  // short of its declared length, so the peer sees the body break off
  // instead of waiting for bytes that will never come.
  bool Finish(std::optional<uint64_t> declared_length) {
    if (failed_ || stop_.Stopped()) return false;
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
  // Shared by the conns list and the connection's own thread, so the finished flag outlives
  // whichever lets go first. The thread must be joined before the last reference goes, since
  // destroying a joinable std::thread terminates the process.
  struct Conn {
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  // Canceled by Stop(): ends every blocked accept, read and write.
  base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());
  std::unique_ptr<platform::TCPListener> listener;
  std::unique_ptr<detail::TLSContext> tls;
  std::thread acceptor;
  std::mutex mu;
  bool stopping = false;
  std::list<std::shared_ptr<Conn>> conns;

  // Joins the threads of connections that already ended.
  void Reap() {
    // Entries are moved out under mu and joined after it is released. The finished flag is the
    // last thing a connection thread sets, so each join waits only for that thread to exit.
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
    for (auto& c : done) c->thread.join();
  }
};

Server::Server(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)), impl_(std::make_unique<Impl>()) {}

Server::~Server() { Stop(); }

bool Server::tls() const { return impl_->tls != nullptr; }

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

base::Result<std::unique_ptr<Server>> Server::Start(Options options, Handler handler) {
  std::unique_ptr<Server> s(new Server(std::move(options), std::move(handler)));
  Impl& impl = *s->impl_;
  const Options& o = s->options_;

  // Either file name alone already selects TLS, so a half-filled configuration does not turn into
  // plain HTTP. The context is built before the socket is opened, so a failure here leaves no
  // listener behind.
  if (!o.cert_file.empty() || !o.key_file.empty()) {
    auto tls = detail::NewTLSContext(o.cert_file, o.key_file);
    if (!tls) return base::Fail(tls.error());
    impl.tls = std::move(*tls);
  }
  std::string address = o.address.find(':') != std::string::npos
                            ? "[" + o.address + "]:" + std::to_string(o.port)
                            : o.address + ":" + std::to_string(o.port);
  auto listener = platform::ListenTCP(address);
  if (!listener) return base::Fail(base::Errorf("httpserver: {}", listener.error()));
  impl.listener = std::move(*listener);
  // Read back from the listener because option port 0 lets the system choose. It is set before the
  // accept thread starts, so handlers can already rely on port() and URL().
  s->port_ = static_cast<uint16_t>(impl.listener->Port());
  // The raw pointer stays valid when the unique_ptr is moved to the caller, because the Server
  // object itself does not move; the destructor's Stop() joins the thread before the object goes
  // away.
  Server* self = s.get();
  impl.acceptor = std::thread([self] { self->AcceptLoop(); });
  return s;
}

// Must not be called from a handler: handlers run on the connection threads that are joined here,
// and a thread cannot join itself.
void Server::Stop() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.stopping) return;
    impl.stopping = true;
  }
  // The signal wakes handlers and stream producers waiting on it, while the context ends blocked
  // socket calls. Both are needed before the joins, or a thread stuck in either kind of wait would
  // hold them up.
  stop_.Trigger();
  impl.ctx->Cancel();
  // The accept thread goes first: once it has ended, no connection can be added to the list taken
  // below.
  if (impl.acceptor.joinable()) impl.acceptor.join();
  std::list<std::shared_ptr<Impl::Conn>> all;
  {
    std::lock_guard lock(impl.mu);
    all.swap(impl.conns);
  }
  for (auto& c : all) c->thread.join();
  // Released last, as the accept thread uses the listener until it is joined.
  impl.listener.reset();
}

void Server::AcceptLoop() {
  Impl& impl = *impl_;
  while (!stop_.Stopped()) {
    auto accepted = impl.listener->Accept(*impl.ctx);
    // Finished threads are collected whenever Accept returns, so a long run of short connections
    // does not pile up unjoined threads until Stop().
    impl.Reap();
    if (!accepted) {
      // Only cancellation ends the loop; after any other accept failure the server keeps
      // listening.
      if (impl.ctx->Done()) return;
      continue;
    }
    std::shared_ptr<platform::TCPConn> conn = std::move(*accepted);
    // Incremented before use, so the first connection has id 1. It is counted before any TLS
    // handshake takes place.
    uint64_t id = ++accepted_;
    std::string peer = conn->RemoteAddress();
    std::string ip = HostOf(peer);
    auto entry = std::make_shared<Impl::Conn>();
    // Held across the check, the thread start and the insertion. Stop() therefore either has set
    // stopping already, and this connection is dropped, or finds the entry in conns and joins it.
    std::lock_guard lock(impl.mu);
    if (impl.stopping) return;
    // The lambda holds conn and entry by shared pointer, so the socket and the flag live as long
    // as the thread does. The socket is closed before finished is set.
    entry->thread = std::thread([this, entry, conn, id, peer, ip] {
      Serve(*conn, id, peer, ip);
      conn->Close();
      entry->finished = true;
    });
    impl.conns.push_back(entry);
  }
}

void Server::Serve(platform::TCPConn& conn, uint64_t id, const std::string& peer,
                   const std::string& ip) {
  std::unique_ptr<Stream> stream;
  if (impl_->tls) {
    stream = impl_->tls->Accept(conn, *impl_->ctx);
    if (!stream) return;
  } else {
    stream = std::make_unique<PlainStream>(conn, *impl_->ctx);
  }
  // One Reader serves the whole connection: a read may already have taken in bytes of the next
  // request, and a new Reader per request would lose them.
  Reader reader(*stream);
  while (!stop_.Stopped()) {
    if (!ServeOne(*stream, reader, id, peer, ip)) return;
  }
}

// Reads one request, calls the handler and writes its answer. Returns true only when the
// connection can carry another request; false makes Serve return and the socket close.
bool Server::ServeOne(Stream& stream, Reader& reader, uint64_t id, const std::string& peer,
                      const std::string& ip) {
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
  // Blank lines ahead of a request line are skipped, such as a stray CRLF left after the previous
  // body.
  do {
    line = reader.ReadLine(options_.max_header_bytes, &too_long);
    if (!line) return too_long ? reply_error(431, "request line too long") : false;
  } while (line->empty());

  Request req;
  {
    // "GET /a?x=1 HTTP/1.1" splits at its first two spaces. Any further space ends up in proto,
    // which then fails the version check.
    size_t sp1 = line->find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : line->find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos)
      return reply_error(400, "malformed request line");
    req.method = line->substr(0, sp1);
    req.target = line->substr(sp1 + 1, sp2 - sp1 - 1);
    req.proto = line->substr(sp2 + 1);
    if (req.proto != "HTTP/1.1" && req.proto != "HTTP/1.0")
      return reply_error(400, "unsupported protocol");
  }
  // The request line counts toward the same limit as the headers, so many short lines are bounded
  // as well as a single long one.
  size_t header_bytes = line->size();
  for (;;) {
    auto h = reader.ReadLine(options_.max_header_bytes, &too_long);
    if (!h) return too_long ? reply_error(431, "header too long") : false;
    if (h->empty()) break;
    header_bytes += h->size();
    if (header_bytes > options_.max_header_bytes) return reply_error(431, "headers too large");
    size_t colon = h->find(':');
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
  req.query = Values::Parse(req.raw_query);
  req.host = req.headers.Get("Host");
  req.peer = peer;
  req.peer_ip = ip;
  req.connection_id = id;
  req.tls = impl_->tls != nullptr;
  req.stop = &stop_;

  // Has to go out before the body is read, because a client that sent this header may hold the
  // body back until it sees the interim answer. 25 is the length of the literal.
  if (base::EqualFoldASCII(req.headers.Get("Expect"), "100-continue") && req.proto == "HTTP/1.1") {
    if (!stream.WriteAll("HTTP/1.1 100 Continue\r\n\r\n", 25)) return false;
  }

  // Looked at before Content-Length, which is ignored when a transfer encoding is present.
  std::string te = req.headers.Get("Transfer-Encoding");
  if (!te.empty()) {
    if (!ContainsToken(te, "chunked")) return reply_error(501, "unsupported transfer encoding");
    for (;;) {
      auto size_line = reader.ReadLine(1024, &too_long);
      if (!size_line) return too_long ? reply_error(400, "bad chunk") : false;
      std::string_view sz = *size_line;
      // Cuts off chunk extensions: "1a;name=v" leaves "1a", which the loop below turns into 1 * 16
      // + 10 = 26.
      sz = sz.substr(0, sz.find(';'));
      sz = TrimOWS(sz);
      // Fifteen hex digits are at most 60 bits, so the sum cannot overflow a 64-bit size_t, nor
      // can adding the body size in the limit check.
      if (sz.empty() || sz.size() > 15) return reply_error(400, "bad chunk size");
      size_t n = 0;
      for (char c : sz) {
        int v = base::HexDigitValue(c);
        if (v < 0) return reply_error(400, "bad chunk size");
        n = n * 16 + static_cast<size_t>(v);
      }
      // Checked against the announced size, before any of the chunk's data is read into the body.
      if (req.body.size() + n > options_.max_body_bytes) return reply_error(413, "body too large");
      if (n == 0) break;
      if (!reader.ReadExact(n, req.body)) return false;
      std::string crlf;
      if (!reader.ReadExact(2, crlf) || crlf != "\r\n") return reply_error(400, "bad chunk end");
    }
    // Trailer lines are read and discarded up to the blank line, so that the next request on the
    // connection starts at the right byte.
    for (;;) {  // trailers
      auto t = reader.ReadLine(options_.max_header_bytes, &too_long);
      if (!t) return false;
      if (t->empty()) break;
    }
  } else if (req.headers.Has("Content-Length")) {
    std::string cl(TrimOWS(req.headers.Get("Content-Length")));
    // Digits only, which also rules out signs. Eighteen of them stay below 10^18, so stoull cannot
    // throw for range.
    if (cl.empty() || cl.size() > 18 || cl.find_first_not_of("0123456789") != std::string::npos)
      return reply_error(400, "bad content length");
    size_t n = std::stoull(cl);
    if (n > options_.max_body_bytes) return reply_error(413, "body too large");
    if (!reader.ReadExact(n, req.body)) return false;
  }

  // Parameters after ';' are cut off before comparing, so "application/x-www-form-urlencoded;
  // charset=UTF-8" still fills req.form. The raw body is kept either way.
  std::string ctype = req.headers.Get("Content-Type");
  if (base::EqualFoldASCII(ctype.substr(0, ctype.find(';')), "application/x-www-form-urlencoded"))
    req.form = Values::Parse(req.body);

  // HTTP/1.1 connections persist by default, HTTP/1.0 ones only on request. "close" from the
  // client or resp.close from the handler overrides both, and nothing turns persistence on when
  // the option is off.
  bool keep = options_.keep_alive;
  std::string conn_hdr = req.headers.Get("Connection");
  if (req.proto == "HTTP/1.0") keep = keep && ContainsToken(conn_hdr, "keep-alive");
  if (ContainsToken(conn_hdr, "close")) keep = false;

  Response resp;
  // An exception leaving a connection thread would terminate the whole test process, so it becomes
  // a 500 answer instead.
  try {
    resp = handler_(req);
  } catch (const std::exception& e) {
    resp = Response::Text(500, std::string("handler failed: ") + e.what());
  } catch (...) {
    resp = Response::Text(500, "handler failed");
  }
  if (resp.close) keep = false;
  {
    // Logged before the answer is written, so a test that has received its response already finds
    // the entry in Log().
    std::lock_guard lock(log_mu_);
    log_.push_back({req.method, req.target, resp.status, id, peer});
  }
  // WriteResponse must stay the first operand: with keep tested first, a closing response would
  // not be sent at all.
  return WriteResponse(stream, req, resp, keep) && keep && !stop_.Stopped();
}

bool Server::WriteResponse(Stream& stream, const Request& req, const Response& resp, bool keep) {
  // These answers carry no body whatever the handler supplied; bytes sent anyway would be read by
  // the client as the start of the next response.
  bool no_body = req.method == "HEAD" || resp.status == 204 || resp.status == 304 ||
                 (resp.status >= 100 && resp.status < 200);
  bool has_length = resp.headers.Has("Content-Length");
  bool chunked = resp.stream && !has_length && !no_body;
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + StatusText(resp.status) + "\r\n";
  for (const auto& [n, v] : resp.headers.entries()) {
    // The server decides framing and persistence itself, so a handler's own values for these two
    // headers are dropped rather than sent as contradicting duplicates.
    if (base::EqualFoldASCII(n, "Connection") || base::EqualFoldASCII(n, "Transfer-Encoding")) continue;
    head += n + ": " + v + "\r\n";
  }
  if (!resp.headers.Has("Date"))
    head += "Date: " + FormatHTTPDate(std::chrono::system_clock::now()) + "\r\n";
  // HEAD is not excluded here: it reports the length of the body a GET would have received. A
  // length set by the handler is kept as it is.
  if (!resp.stream && !has_length && resp.status != 204 && resp.status != 304 &&
      !(resp.status >= 100 && resp.status < 200))
    head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  // A streamed body without a length ends only when the connection closes
  // (HEAD aside), so such a response cannot keep the connection.
  head += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  head += "\r\n";
  if (!no_body && !resp.stream) {
    // Headers and body go out in a single write.
    head += resp.body;
    return stream.WriteAll(head.data(), head.size());
  }
  if (!stream.WriteAll(head.data(), head.size())) return false;
  if (no_body) return true;
  StreamWriter w(stream, stop_, chunked);
  // The status line is already sent, so a failing producer can no longer become a 500. Returning
  // false closes the connection, and the client sees the body break off.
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
    // Counts as a declared length only if the entire value parses as a number; otherwise Finish
    // makes no length check.
    if (ec == std::errc() && end == cl.data() + cl.size()) declared = n;
  }
  return w.Finish(declared);
}

}  // namespace velquora::httpserver
