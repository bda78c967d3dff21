// libcurl backend: one exchange per Run.
//
// Each exchange runs on the caller's thread in its own multi handle, so it
// can be woken at once: a done-callback on the Context calls
// curl_multi_wakeup, and the loop aborts the transfer as soon as it sees it.
// libcurl never follows redirects or applies time-outs here; it reports its
// progress to the observer, and the portable client decides.
//
// Keep-alive: a per-backend pool of (multi, easy) pairs keyed by origin.
// Each pair's multi keeps at most one connection, so "at most N idle pairs
// per origin" is "at most N idle connections per host". A pair whose
// transfer failed or was cut short is never pooled.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "base/trim.h"
#include "net/curl_status_posix.h"
#include "net/http_backend.h"
#include "net/system_trust_posix.h"

namespace velquora::net {

namespace detail {

ErrorKind KindOfCurlCode(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::NameResolution;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    default:
      return ErrorKind::Other;
  }
}

}  // namespace detail

namespace {

std::once_flag g_curl_init;

void InitCurl() {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The multi handle of the exchange in flight, for the Context's wake-up.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  std::atomic<bool> ctx_done{false};

  void Wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void SetMulti(CURLM* m) {
    std::lock_guard lock(mu);
    multi = m;
  }
};

// What the callbacks of one exchange share.
struct Transfer {
  ExchangeObserver* observer = nullptr;
  // The answer in progress: interim 1xx heads are collected and dropped.
  int status = 0;
  std::string protocol;
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_reported = false;
  bool stopped = false;  // the observer ended the transfer
  std::atomic<bool> request_started{false};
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
  // The observer decides (it also watches the Context between pieces).
  if (!t->observer->OnBody(std::string_view(data, len))) {
    // libcurl ends the transfer with a write error and drops the connection.
    t->stopped = true;
    return 0;
  }
  return len;
}

// Header lines arrive one by one, each with its CRLF; a blank line ends a
// head. Lines after the final head (trailers) are not reported.
size_t OnHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  if (t->head_reported) return len;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new answer (an interim 1xx or the final one): start over.
    t->headers.clear();
    size_t sp = line.find(' ');
    t->protocol = std::string(base::TrimASCIISpace(line.substr(0, sp)));
    t->status = sp == std::string_view::npos
                    ? 0
                    : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  std::string_view trimmed = base::TrimASCIISpace(line);
  if (trimmed.empty()) {
    if (t->status >= 200) {
      t->head_reported = true;
      Headers headers;
      for (auto& [name, value] : t->headers) headers.Add(std::move(name), std::move(value));
      t->observer->OnResponse(t->status, std::move(t->protocol), std::move(headers));
    }
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding continues the previous header's value.
    if (!t->headers.empty()) {
      std::string& value = t->headers.back().second;
      value += ' ';
      value += trimmed;
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers.emplace_back(std::string(base::TrimASCIISpace(line.substr(0, colon))),
                          std::string(base::TrimASCIISpace(line.substr(colon + 1))));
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

// CURLOPT_SSL_CTX_FUNCTION: the new connection verifies against the shared
// store (libcurl has loaded none into it: no file, no directory).
CURLcode UseSystemTrust(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), detail::SystemTrust());
  return CURLE_OK;
}

base::Error CurlFailure(ErrorKind kind, std::string detail) {
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  return base::Error(std::move(detail)).WithPayload(TransportError{kind});
}

class CurlBackend final : public Backend {
 public:
  explicit CurlBackend(const ClientOptions& options) : opt_(options) { InitCurl(); }

  ~CurlBackend() override {
    std::lock_guard lock(mu_);
    idle_.clear();
  }

  base::Status Run(const base::Context& ctx, const Exchange& ex,
                   ExchangeObserver& observer) override;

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

  std::unique_ptr<Handle> Acquire(const std::string& origin);
  void Release(const std::string& origin, std::unique_ptr<Handle> h);
  void Configure(CURL* e, const Exchange& ex, Transfer& t, SocketWatch& watch, char* errbuf,
                 Slist& headers, Slist& resolve);

  const ClientOptions opt_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Handle>>> idle_;
};

std::unique_ptr<CurlBackend::Handle> CurlBackend::Acquire(const std::string& origin) {
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(origin);
    if (it != idle_.end() && !it->second.empty()) {
      auto h = std::move(it->second.back());
      it->second.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void CurlBackend::Release(const std::string& origin, std::unique_ptr<Handle> h) {
  if (!opt_.keep_alive || opt_.max_idle_per_host <= 0) return;  // h closes its connection
  std::lock_guard lock(mu_);
  auto& list = idle_[origin];
  if (list.size() < static_cast<size_t>(opt_.max_idle_per_host)) list.push_back(std::move(h));
  // Otherwise h is destroyed here; closing a socket does not block.
}

void CurlBackend::Configure(CURL* e, const Exchange& ex, Transfer& t, SocketWatch& watch,
                            char* errbuf, Slist& headers, Slist& resolve) {
  curl_easy_setopt(e, CURLOPT_URL, ex.url.c_str());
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
  if (!opt_.ca_file.empty()) {
    // Instead of the system's authorities, not beside them: libcurl keeps
    // its built-in CA directory when only the file is named.
    curl_easy_setopt(e, CURLOPT_CAINFO, opt_.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else {
    // The system's authorities, read once for the process
    // (system_trust_posix.h) instead of into every connection.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &UseSystemTrust);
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

  const std::string& body = *ex.body;
  if (ex.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (ex.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (ex.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
    if (ex.method == "POST" || !body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    }
  }

  for (const auto& [name, value] : ex.headers->entries()) {
    Append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  // Send only what the caller asked for: no default Accept, no form
  // Content-Type the caller did not set, no 100-continue round trip.
  if (!ex.headers->Has("Accept")) Append(headers, "Accept:");
  if (!ex.headers->Has("Content-Type")) Append(headers, "Content-Type:");
  if (!ex.headers->Has("Expect")) Append(headers, "Expect:");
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

base::Status CurlBackend::Run(const base::Context& ctx, const Exchange& ex,
                              ExchangeObserver& observer) {
  Waker waker;
  base::ScopedDoneCallback on_done(ctx, [&waker] {
    waker.ctx_done = true;
    waker.Wake();
  });
  if (waker.ctx_done) return base::Fail(CurlFailure(ErrorKind::Canceled, "canceled"));

  auto handle = Acquire(ex.origin);
  CURL* e = handle->easy;
  curl_easy_reset(e);
  Transfer t;
  t.observer = &observer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Slist headers, resolve;
  handle->watch.opened.clear();  // a kept connection counts as connected via the prereq mark
  Configure(e, ex, t, handle->watch, errbuf, headers, resolve);

  curl_multi_add_handle(handle->multi, e);
  waker.SetMulti(handle->multi);

  const bool sends_body = ex.method != "GET" && ex.method != "HEAD" && !ex.body->empty();
  bool connected = false, secured = false, sent = false;
  std::optional<base::Error> abort;
  std::optional<CURLcode> result;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(handle->multi, &running);
    if (mc != CURLM_OK) {
      abort = CurlFailure(ErrorKind::Other, curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(handle->multi, &queued)) {
      if (m->msg == CURLMSG_DONE) result = m->data.result;
    }
    if (result) break;

    // Progress, each mark reported once and in order.
    bool started = t.request_started;
    if (!connected && (started || AnySocketConnected(handle->watch))) {
      connected = true;
      observer.OnConnected();
    }
    if (connected && !secured && ex.https &&
        (started || InfoOff(e, CURLINFO_APPCONNECT_TIME_T) > 0)) {
      secured = true;
      observer.OnSecured();
    }
    if (!sent && started &&
        (!sends_body ||
         InfoOff(e, CURLINFO_SIZE_UPLOAD_T) >= static_cast<curl_off_t>(ex.body->size()))) {
      sent = true;
      observer.OnRequestSent();
    }
    if (waker.ctx_done) {
      abort = CurlFailure(ErrorKind::Canceled, "canceled");
      break;
    }
    curl_multi_poll(handle->multi, nullptr, 0, 50, nullptr);
  }
  waker.SetMulti(nullptr);
  // Removing an unfinished transfer makes libcurl close its connection.
  curl_multi_remove_handle(handle->multi, e);

  if (abort) return base::Fail(*abort);
  if (t.stopped) return base::Ok();  // not pooled: the connection is gone
  if (*result != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(*result);
    if (*result == CURLE_COULDNT_CONNECT) {
      long os_errno = 0;
      curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno != 0) {
        std::string text = std::strerror(static_cast<int>(os_errno));
        detail = base::ToLowerASCII(text.substr(0, 1)) + text.substr(std::min<size_t>(1, text.size()));
      }
    }
    return base::Fail(CurlFailure(detail::KindOfCurlCode(*result), std::move(detail)));
  }
  if (!t.head_reported) {
    return base::Fail(CurlFailure(ErrorKind::Other, "the server sent no response"));
  }
  Release(ex.origin, std::move(handle));
  return base::Ok();
}

}  // namespace

std::unique_ptr<Backend> NewPlatformBackend(const ClientOptions& options) {
  return std::make_unique<CurlBackend>(options);
}

}  // namespace velquora::net
