// libcurl backend of HttpClient.
//
// Each transfer runs on the caller's thread in its own multi handle, so it can
// be woken at once: a done-callback on the Context and the clock timers of the
// client's time-outs call curl_multi_wakeup, and the loop aborts the transfer
// as soon as it sees why. Redirects are followed here rather than by libcurl
// so that every hop gets its own connect/TLS/header time-outs, the browser
// method rules and the header hygiene below.
//
// Keep-alive: a per-client pool of (multi, easy) pairs keyed by origin. Each
// pair's multi keeps at most one connection, so "at most N idle pairs per
// origin" is "at most N idle connections per host". A pair whose transfer
// failed or was cut short is never pooled.
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/trim.h"
#include "net/curl_status_posix.h"
#include "net/http_client.h"

namespace velquora::net {

namespace detail {

ErrorKind KindOfCurlCode(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::kNameResolution;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    default:
      return ErrorKind::kOther;
  }
}

}  // namespace detail

namespace {

std::once_flag g_curl_init;

// "GET" -> "Get", as the error texts name the operation.
std::string MethodWord(std::string_view m) {
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(m[i]);
    out.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<UrlParts> ParseUrl(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = UrlParts{Lower(scheme), Lower(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

std::string ReadWholeFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Flags raised by the Context and the timers; the transfer loop reads them.
struct Signals {
  std::mutex mu;
  CURLM* multi = nullptr;  // the multi handle of the hop in flight
  std::atomic<bool> ctx_done{false};
  std::atomic<bool> request_fired{false};
  std::atomic<bool> connect_fired{false};
  std::atomic<bool> tls_fired{false};
  std::atomic<bool> header_fired{false};

  void Wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void SetMulti(CURLM* m) {
    std::lock_guard lock(mu);
    multi = m;
  }
};

// A timer that is stopped (and its callback finished) when it goes away.
class ScopedTimer {
 public:
  ScopedTimer() = default;
  ~ScopedTimer() { Stop(); }
  void Arm(base::Clock& clock, base::Duration d, std::atomic<bool>& flag, Signals& sig) {
    Stop();
    armed_ = true;
    timer_ = clock.AfterFunc(d, [&flag, &sig] {
      flag = true;
      sig.Wake();
    });
  }
  void Stop() {
    if (timer_) timer_->Stop();
    timer_.reset();
  }
  bool armed() const { return armed_; }
  bool running() const { return timer_ != nullptr; }

 private:
  std::shared_ptr<base::Timer> timer_;
  bool armed_ = false;
};

// What the callbacks of one hop collect.
struct Transfer {
  size_t limit = 0;
  size_t drain_limit = 0;
  std::string body;
  size_t drained = 0;
  bool truncated = false;
  bool overflow = false;  // more than drain_limit unread: transfer cut off
  std::vector<std::pair<std::string, std::string>> headers;  // of the latest response
  int status = 0;
  bool headers_done = false;
  std::atomic<bool> request_started{false};
  // Cancellation and the whole-request limit are also checked between body
  // pieces, so a fast download stops at the next piece rather than after
  // libcurl's current read loop.
  const Signals* signals = nullptr;
  bool stopped_by_signal = false;
};

// libcurl's own timing marks do not say when TCP is up underneath TLS, so a
// transfer watches the sockets it opens. The watch lives as long as the
// handle pair, because libcurl keeps the close callback with the connection
// and calls it whenever the connection goes, also long after the transfer.
struct SocketWatch {
  std::vector<curl_socket_t> opened;  // opened during the current transfer, still open
};

curl_socket_t OnOpenSocket(void* clientp, curlsocktype, curl_sockaddr* addr) {
  curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd != CURL_SOCKET_BAD) static_cast<SocketWatch*>(clientp)->opened.push_back(fd);
  return fd;
}

int OnCloseSocket(void* clientp, curl_socket_t fd) {
  std::erase(static_cast<SocketWatch*>(clientp)->opened, fd);
  return ::close(fd);
}

bool AnySocketConnected(const SocketWatch& w) {
  for (curl_socket_t fd : w.opened) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) return true;
  }
  return false;
}

size_t OnBody(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  if (t->signals && (t->signals->ctx_done || t->signals->request_fired)) {
    t->stopped_by_signal = true;
    return 0;
  }
  size_t room = t->body.size() < t->limit ? t->limit - t->body.size() : 0;
  size_t take = std::min(room, len);
  t->body.append(data, take);
  size_t rest = len - take;
  if (rest > 0) {
    t->truncated = true;
    t->drained += rest;
    if (t->drained > t->drain_limit) {
      // Too much left to drain: end the transfer; libcurl drops the connection.
      t->overflow = true;
      return 0;
    }
  }
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx or the final one): start over.
    t->headers.clear();
    t->headers_done = false;
    size_t sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  std::string_view trimmed = Trim(line);
  if (trimmed.empty()) {
    if (t->status >= 200) t->headers_done = true;
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding continues the previous header's value.
    if (!t->headers.empty()) t->headers.back().second += " " + std::string(trimmed);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                          std::string(Trim(line.substr(colon + 1))));
  return len;
}

int OnPrereq(void* clientp, char*, char*, int, int) {
  static_cast<Transfer*>(clientp)->request_started = true;
  return CURL_PREREQFUNC_OK;
}

curl_off_t InfoOff(CURL* e, CURLINFO what) {
  curl_off_t v = 0;
  curl_easy_getinfo(e, what, &v);
  return v;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& s) { list.reset(curl_slist_append(list.release(), s.c_str())); }

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

class CurlClient : public HttpClient {
 public:
  explicit CurlClient(const ClientOptions& options)
      : opt_(options), clock_(options.clock ? *options.clock : base::SystemClock()) {
    if (!opt_.ca_file.empty()) LoadTrustStore();
  }

  ~CurlClient() override {
    std::lock_guard lock(mu_);
    idle_.clear();
  }

  base::Result<Response> Do(const base::Context& ctx, const Request& req) override;

 private:
  struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    SocketWatch watch;
    Handle() {
      multi = curl_multi_init();
      easy = curl_easy_init();
      // One connection per pair: the pool's size is the idle-connection cap.
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    }
    ~Handle() {
      curl_easy_cleanup(easy);
      curl_multi_cleanup(multi);
    }
  };

  struct Hop {
    std::string method;
    std::string url;
    Headers headers;
    const std::string* body = nullptr;
  };

  void LoadTrustStore();
  std::unique_ptr<Handle> Acquire(const std::string& key);
  void Release(const std::string& key, std::unique_ptr<Handle> h);
  base::Result<Response> RunHop(const base::Context& ctx, Signals& sig, const Hop& hop,
                                const Request& req, std::string* redirect_url);
  void Configure(CURL* e, const Hop& hop, Transfer& t, SocketWatch& watch, char* errbuf,
                 Slist& headers, Slist& resolve);
  base::Error Failure(const Hop& hop, ErrorKind kind, const std::string& detail) const;
  base::Error ContextFailure(const base::Context& ctx, const Hop& hop) const;

  ClientOptions opt_;
  base::Clock& clock_;
  std::string trust_store_;  // system bundle plus ca_file, when ca_file is set
  std::optional<std::string> trust_error_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Handle>>> idle_;
};

void CurlClient::LoadTrustStore() {
  bool ok = false;
  std::string extra = ReadWholeFile(opt_.ca_file, &ok);
  if (!ok) {
    trust_error_ = "cannot read CA file " + opt_.ca_file;
    return;
  }
  // CURLOPT_CAINFO would replace the system bundle; extra certificates are
  // added to it instead.
  CURL* probe = curl_easy_init();
  char* system_bundle = nullptr;
  curl_easy_getinfo(probe, CURLINFO_CAINFO, &system_bundle);
  std::string system;
  if (system_bundle) system = ReadWholeFile(system_bundle, &ok);
  curl_easy_cleanup(probe);
  trust_store_ = system + "\n" + extra + "\n";
}

std::unique_ptr<CurlClient::Handle> CurlClient::Acquire(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it != idle_.end() && !it->second.empty()) {
      auto h = std::move(it->second.back());
      it->second.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void CurlClient::Release(const std::string& key, std::unique_ptr<Handle> h) {
  if (!opt_.keep_alive || opt_.max_idle_per_host <= 0) return;  // h closes its connection
  std::lock_guard lock(mu_);
  auto& list = idle_[key];
  if (list.size() < static_cast<size_t>(opt_.max_idle_per_host)) list.push_back(std::move(h));
  // Otherwise h is destroyed here; closing a socket does not block.
}

base::Error CurlClient::Failure(const Hop& hop, ErrorKind kind, const std::string& detail) const {
  return base::Errorf("{} \"{}\": {}", MethodWord(hop.method), hop.url, detail)
      .WithPayload(TransportError{kind});
}

base::Error CurlClient::ContextFailure(const base::Context& ctx, const Hop& hop) const {
  base::Error cause = ctx.Err().value_or(base::Canceled());
  ErrorKind kind = cause.Is(base::DeadlineExceeded()) ? ErrorKind::kTimeout : ErrorKind::kCanceled;
  return base::Errorf("{} \"{}\": {}", MethodWord(hop.method), hop.url, cause)
      .WithPayload(TransportError{kind});
}

void CurlClient::Configure(CURL* e, const Hop& hop, Transfer& t, SocketWatch& watch,
                           char* errbuf, Slist& headers, Slist& resolve) {
  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

  // Exactly the configured proxy: "" switches off the *_proxy variables, and
  // an explicit no-proxy list keeps NO_PROXY from bypassing a set proxy.
  curl_easy_setopt(e, CURLOPT_PROXY, opt_.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!trust_store_.empty()) {
    curl_blob blob{trust_store_.data(), trust_store_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }

  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  if (!opt_.keep_alive) {
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (!opt_.local_address.empty()) {
    std::string iface = "host!" + opt_.local_address;
    curl_easy_setopt(e, CURLOPT_INTERFACE, iface.c_str());  // copied by libcurl
  }
  for (const auto& r : opt_.resolve) Append(resolve, r);
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());

  const std::string& body = *hop.body;
  if (hop.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    if (hop.method == "POST" || !body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    }
  }

  for (const auto& [name, value] : hop.headers.entries()) {
    Append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  // Send only what the caller asked for: no default Accept, no form
  // Content-Type the caller did not set, no 100-continue round trip.
  if (!hop.headers.Has("Accept")) Append(headers, "Accept:");
  if (!hop.headers.Has("Content-Type")) Append(headers, "Content-Type:");
  if (!hop.headers.Has("Expect")) Append(headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &watch);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &watch);
}

base::Result<Response> CurlClient::RunHop(const base::Context& ctx, Signals& sig, const Hop& hop,
                                          const Request& req, std::string* redirect_url) {
  auto parts = ParseUrl(hop.url);
  if (!parts) return base::Fail(Failure(hop, ErrorKind::kOther, "invalid URL"));
  if (parts->scheme != "http" && parts->scheme != "https")
    return base::Fail(
        Failure(hop, ErrorKind::kOther, "unsupported protocol scheme \"" + parts->scheme + "\""));
  if (trust_error_) return base::Fail(Failure(hop, ErrorKind::kOther, *trust_error_));
  const std::string key = parts->scheme + "://" + parts->host + ":" + parts->port;
  const bool https = parts->scheme == "https";

  auto handle = Acquire(key);
  CURL* e = handle->easy;
  curl_easy_reset(e);
  Transfer t;
  t.limit = req.body_limit;
  t.drain_limit = req.drain_limit;
  t.signals = &sig;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Slist headers, resolve;
  handle->watch.opened.clear();  // a kept connection counts as connected via the prereq mark
  Configure(e, hop, t, handle->watch, errbuf, headers, resolve);

  sig.connect_fired = sig.tls_fired = sig.header_fired = false;
  curl_multi_add_handle(handle->multi, e);
  sig.SetMulti(handle->multi);

  ScopedTimer connect_timer, tls_timer, header_timer;
  if (opt_.connect_timeout > base::Duration::zero())
    connect_timer.Arm(clock_, opt_.connect_timeout, sig.connect_fired, sig);

  const bool sends_body = hop.method != "GET" && hop.method != "HEAD" && !hop.body->empty();
  std::optional<base::Error> abort;
  std::optional<CURLcode> result;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(handle->multi, &running);
    if (mc != CURLM_OK) {
      abort = Failure(hop, ErrorKind::kOther, curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(handle->multi, &queued)) {
      if (m->msg == CURLMSG_DONE) result = m->data.result;
    }
    // A body callback that stopped for a signal leaves the verdict to the
    // checks below.
    if (result && !t.stopped_by_signal) break;

    // Which phase the exchange is in decides which time-outs still apply.
    bool started = t.request_started;
    bool connected = started || AnySocketConnected(handle->watch);
    bool secured = !https || started || InfoOff(e, CURLINFO_APPCONNECT_TIME_T) > 0;
    if (connected) connect_timer.Stop();
    if (connected && !secured && !tls_timer.armed() &&
        opt_.tls_handshake_timeout > base::Duration::zero())
      tls_timer.Arm(clock_, opt_.tls_handshake_timeout, sig.tls_fired, sig);
    if (secured) tls_timer.Stop();
    // The wait for the answer starts once the whole request is written.
    bool sent = started && (!sends_body ||
                            InfoOff(e, CURLINFO_SIZE_UPLOAD_T) >=
                                static_cast<curl_off_t>(hop.body->size()));
    if (sent && !header_timer.armed() && opt_.response_header_timeout > base::Duration::zero())
      header_timer.Arm(clock_, opt_.response_header_timeout, sig.header_fired, sig);
    if (t.headers_done) header_timer.Stop();

    if (sig.ctx_done) {
      abort = ContextFailure(ctx, hop);
    } else if (sig.request_fired) {
      abort = Failure(hop, ErrorKind::kTimeout, "request timeout");
    } else if (sig.connect_fired && !connected) {
      abort = Failure(hop, ErrorKind::kTimeout, "connect timeout");
    } else if (sig.tls_fired && !secured) {
      abort = Failure(hop, ErrorKind::kTimeout, "TLS handshake timeout");
    } else if (sig.header_fired && !t.headers_done) {
      abort = Failure(hop, ErrorKind::kTimeout, "timeout awaiting response headers");
    }
    if (abort) break;
    curl_multi_poll(handle->multi, nullptr, 0, 50, nullptr);
  }
  connect_timer.Stop();
  tls_timer.Stop();
  header_timer.Stop();
  sig.SetMulti(nullptr);
  // Removing an unfinished transfer makes libcurl close its connection.
  curl_multi_remove_handle(handle->multi, e);

  if (abort) return base::Fail(*abort);
  if (*result != CURLE_OK && !(*result == CURLE_WRITE_ERROR && t.overflow)) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(*result);
    if (*result == CURLE_COULDNT_CONNECT) {
      long os_errno = 0;
      curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno != 0) {
        std::string text = std::strerror(static_cast<int>(os_errno));
        if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        detail = text;
      }
    }
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    return base::Fail(Failure(hop, detail::KindOfCurlCode(*result), detail));
  }

  Response resp;
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  resp.status = static_cast<int>(code);
  long version = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  switch (version) {
    case CURL_HTTP_VERSION_1_0: resp.protocol = "HTTP/1.0"; break;
    case CURL_HTTP_VERSION_2_0: resp.protocol = "HTTP/2"; break;
    case CURL_HTTP_VERSION_3: resp.protocol = "HTTP/3"; break;
    default: resp.protocol = "HTTP/1.1"; break;
  }
  for (auto& [name, value] : t.headers) resp.headers.Add(std::move(name), std::move(value));
  resp.body = std::move(t.body);
  resp.body_truncated = t.truncated;
  resp.final_url = hop.url;
  char* location = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    *redirect_url = location;
  // A transfer cut off for too much unread body has lost its connection;
  // every other finished transfer may leave one for the next request.
  if (!t.overflow) Release(key, std::move(handle));
  return resp;
}

base::Result<Response> CurlClient::Do(const base::Context& ctx, const Request& req) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Signals sig;
  Hop hop;
  hop.method = req.method.empty() ? "GET" : Upper(req.method);
  hop.url = req.url;
  hop.headers = req.headers;
  hop.body = &req.body;

  base::ScopedDoneCallback on_done(ctx, [&sig] {
    sig.ctx_done = true;
    sig.Wake();
  });
  if (ctx.Done()) return base::Fail(ContextFailure(ctx, hop));
  ScopedTimer request_timer;
  if (opt_.request_timeout > base::Duration::zero())
    request_timer.Arm(clock_, opt_.request_timeout, sig.request_fired, sig);

  const std::string empty;
  const auto first = ParseUrl(req.url);
  bool body_dropped = false;
  for (int redirects = 0;; ++redirects) {
    std::string next;
    auto resp = RunHop(ctx, sig, hop, req, &next);
    if (!resp || !IsRedirect(resp->status) || next.empty() || opt_.max_redirects <= 0) return resp;
    if (redirects >= opt_.max_redirects) {
      hop.url = next;
      return base::Fail(Failure(hop, ErrorKind::kOther,
                                "stopped after " + std::to_string(opt_.max_redirects) + " redirects"));
    }
    // As browsers do: 301/302/303 turn into a body-less GET (HEAD stays
    // HEAD); 307/308 repeat the request as it was.
    if (resp->status == 301 || resp->status == 302 || resp->status == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body = &empty;
      body_dropped = true;
    }
    hop.url = next;
    hop.headers = req.headers;
    if (body_dropped) {
      hop.headers.Del("Content-Type");
      hop.headers.Del("Content-Length");
    }
    // Credentials meant for the first host never travel to another one.
    auto parts = ParseUrl(next);
    if (!first || !parts || parts->host != first->host) {
      hop.headers.Del("Authorization");
      hop.headers.Del("Cookie");
      hop.headers.Del("Proxy-Authorization");
    }
  }
}

}  // namespace

std::unique_ptr<HttpClient> NewClient(const ClientOptions& options) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_unique<CurlClient>(options);
}

}  // namespace velquora::net
