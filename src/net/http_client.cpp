// The portable HTTP client: everything about a request that does not depend
// on the operating system, over a backend that does one exchange.
//
// A request runs under one context of its own, derived from the caller's.
// The whole-request time-out and the phase time-outs (connect, TLS
// handshake, response headers) are clock timers that cancel it; the
// backend's progress reports tell which phase the exchange is in, so a timer
// whose phase is over does nothing. When the backend returns, the reason is
// read in a fixed order: the caller's context, the whole-request limit, the
// phase limit, then the backend's own failure.
//
// Redirects are followed here, hop by hop, so every hop gets its own phase
// time-outs, the browser method rules and the header hygiene below.
// Credentials (Authorization, Cookie, Proxy-Authorization) and request
// bodies go only to the request's own origin (scheme, host and port), as
// browsers and libcurl do: a redirect from https to http is refused, a
// 307/308 that would repeat credentials or a body to another origin is
// refused, and any other hop to another origin goes without them.
//
// Error texts name the URL through RedactURL, so a token in a query or
// user info in a relay URL never reaches a log from here.
#include "net/http_client.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "base/trim.h"
#include "base/url.h"
#include "net/http_backend.h"
#include "net/redact.h"

namespace velquora::net {

ErrorKind Classify(const base::Error& err) {
  if (const auto* t = err.As<TransportError>()) return t->kind;
  return ErrorKind::Other;
}

std::string FailureCause(const base::Error& err) {
  // Every failure of Do is "Method \"url\": cause" wrapping exactly that cause.
  if (err.As<TransportError>() && err.causes().size() == 1) return err.causes().front().text();
  return err.text();
}

namespace {

// "GET" -> "Get", as the error texts name the operation.
std::string MethodWord(std::string_view method) {
  if (method.empty()) return "";
  return std::string(1, method.front()) + base::ToLowerASCII(method.substr(1));
}

// Headers that carry a credential of the request's origin.
constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Cookie",
                                                   "Proxy-Authorization"};

bool HasCredentials(const Headers& h) {
  for (std::string_view name : kCredentialHeaders)
    if (!h.Get(std::string(name)).empty()) return true;
  return false;
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// A URL the client can send to, taken apart once.
struct Target {
  std::string url;
  std::string host;  // without port or brackets
  std::string origin;
  bool https = false;
};

base::Result<Target> CheckTarget(const std::string& url) {
  auto u = base::ParseURL(url);
  if (!u || u->Scheme.empty()) return base::Fail(base::Error("invalid URL"));
  if (u->Scheme != "http" && u->Scheme != "https")
    return base::Fail(base::Errorf("unsupported protocol scheme \"{}\"", u->Scheme));
  std::string host = u->Hostname();
  if (host.empty()) return base::Fail(base::Error("invalid URL"));
  Target t;
  t.url = url;
  t.https = u->Scheme == "https";
  std::string port = u->Port();
  if (port.empty()) port = t.https ? "443" : "80";
  t.host = base::ToLowerASCII(host);
  t.origin = u->Scheme + "://" + t.host + ":" + port;
  return t;
}

// The path of `ref` against the escaped path of the URL it is relative to,
// with "." and ".." segments removed (the reference resolution of URLs).
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref.front() != '/') {
    size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view rest = full;
  std::string_view elem;
  for (bool more = true; more;) {
    size_t cut = rest.find('/');
    more = cut != std::string_view::npos;
    elem = rest.substr(0, cut);
    rest = more ? rest.substr(cut + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string kept = dst.substr(1);
      size_t slash = kept.rfind('/');
      dst = "/";
      if (slash == std::string::npos) {
        first = true;
      } else {
        dst += kept.substr(0, slash);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// Where a Location header points, resolved against the URL that answered;
// nullopt when it does not parse.
std::optional<std::string> ResolveLocation(const std::string& from, std::string_view location) {
  auto base = base::ParseURL(from);
  auto ref = base::ParseURL(location);
  if (!base || !ref) return std::nullopt;
  if (!ref->Opaque.empty()) return ref->String();
  const bool absolute = !ref->Scheme.empty() || !ref->Host.empty() || ref->User;
  base::URL head = absolute ? *ref : *base;
  if (head.Scheme.empty()) head.Scheme = base->Scheme;
  head.Path.clear();
  head.RawPath.clear();
  head.RawQuery.clear();
  head.ForceQuery = false;
  head.Fragment.clear();
  head.RawFragment.clear();
  std::string out = head.String();
  out += absolute ? ResolvePath(ref->EscapedPath(), "")
                  : ResolvePath(base->EscapedPath(), ref->EscapedPath());
  const bool ref_query = absolute || !ref->Path.empty() || ref->ForceQuery || !ref->RawQuery.empty();
  const base::URL& query = ref_query ? *ref : *base;
  if (query.ForceQuery || !query.RawQuery.empty()) out += "?" + query.RawQuery;
  if (!ref->Fragment.empty()) out += "#" + ref->EscapedFragment();
  // One more pass through the parser keeps the result in its canonical form.
  auto resolved = base::ParseURL(out);
  if (!resolved) return std::nullopt;
  return resolved->String();
}

// The watch over one hop: collects the answer, keeps the body limit, and
// runs the phase time-outs from the backend's progress reports.
class Hop final : public ExchangeObserver {
 public:
  enum Phase { Connecting, Securing, Sending, AwaitingHead, ReadingBody };

  Hop(const ClientOptions& opt, base::Clock& clock, base::Context& request_ctx,
      const Target& target, const Request& req)
      : opt_(opt), clock_(clock), request_ctx_(request_ctx), https_(target.https),
        limit_(req.body_limit), drain_limit_(req.drain_limit) {
    Arm(opt_.connect_timeout, Connecting, "connect timeout");
  }
  ~Hop() override { StopTimer(); }

  void OnConnected() override { Advance(https_ ? Securing : Sending); }
  void OnSecured() override { Advance(Sending); }
  void OnRequestSent() override { Advance(AwaitingHead); }

  void OnResponse(int status, std::string protocol, Headers headers) override {
    Advance(ReadingBody);
    resp_.status = status;
    resp_.protocol = std::move(protocol);
    resp_.headers = std::move(headers);
    head_ = true;
  }

  bool OnBody(std::string_view data) override {
    // Between pieces a finished request stops at once, rather than after
    // the backend's current read loop.
    if (request_ctx_.Done()) {
      stopped_by_context_ = true;
      return false;
    }
    size_t room = resp_.body.size() < limit_ ? limit_ - resp_.body.size() : 0;
    size_t take = std::min(room, data.size());
    resp_.body.append(data.substr(0, take));
    size_t rest = data.size() - take;
    if (rest > 0) {
      resp_.body_truncated = true;
      drained_ += rest;
      // Too much left to drain: give up the connection instead.
      if (drained_ > drain_limit_) return false;
    }
    return true;
  }

  bool head() const { return head_; }
  bool stopped_by_context() const { return stopped_by_context_; }
  Response& response() { return resp_; }
  // The text of the phase time-out that ended this hop, if one did.
  std::optional<std::string> expired() {
    std::lock_guard lock(mu_);
    return expired_;
  }

 private:
  // Moves the exchange forward (never back) and swaps the phase timer.
  void Advance(Phase to) {
    {
      std::lock_guard lock(mu_);
      if (to <= phase_) return;
      phase_ = to;
    }
    StopTimer();
    if (to == Securing) Arm(opt_.tls_handshake_timeout, Securing, "TLS handshake timeout");
    if (to == AwaitingHead)
      Arm(opt_.response_header_timeout, AwaitingHead, "timeout awaiting response headers");
  }

  void Arm(base::Duration d, Phase phase, const char* text) {
    if (d <= base::Duration::zero()) return;
    auto timer = clock_.AfterFunc(d, [this, phase, text] {
      {
        std::lock_guard lock(mu_);
        if (phase_ != phase || expired_) return;
        expired_ = text;
      }
      request_ctx_.Cancel();
    });
    std::lock_guard lock(mu_);
    timer_ = std::move(timer);
  }

  // Stops the running phase timer; never called under mu_, which the
  // timer's callback takes.
  void StopTimer() {
    std::shared_ptr<base::Timer> t;
    {
      std::lock_guard lock(mu_);
      t = std::move(timer_);
    }
    if (t) t->Stop();
  }

  const ClientOptions& opt_;
  base::Clock& clock_;
  base::Context& request_ctx_;
  const bool https_;
  const size_t limit_;
  const size_t drain_limit_;

  std::mutex mu_;
  Phase phase_ = Connecting;
  std::shared_ptr<base::Timer> timer_;
  std::optional<std::string> expired_;

  Response resp_;
  bool head_ = false;
  size_t drained_ = 0;
  bool stopped_by_context_ = false;
};

class PortableClient final : public HTTPClient {
 public:
  PortableClient(const ClientOptions& options, std::unique_ptr<Backend> backend)
      : opt_(options), clock_(options.clock ? *options.clock : base::SystemClock()),
        backend_(std::move(backend)) {}

  base::Result<Response> Do(const base::Context& ctx, const Request& req) override;

 private:
  struct Attempt {
    std::string method;
    std::string url;
    Headers headers;
    const std::string* body = nullptr;
  };

  base::Result<Response> RunHop(const base::Context& ctx, base::Context& request_ctx,
                                const std::atomic<bool>& request_expired, const Attempt& a,
                                const Request& req);
  base::Error Failure(const Attempt& a, ErrorKind kind, const base::Error& cause,
                      int status = 0) const;
  base::Error ContextFailure(const base::Context& ctx, const Attempt& a, int status = 0) const;

  const ClientOptions opt_;
  base::Clock& clock_;
  std::unique_ptr<Backend> backend_;
};

base::Error PortableClient::Failure(const Attempt& a, ErrorKind kind, const base::Error& cause,
                                    int status) const {
  return base::Errorf("{} \"{}\": {}", MethodWord(a.method), RedactURL(a.url), cause)
      .WithPayload(TransportError{kind, status, a.url});
}

base::Error PortableClient::ContextFailure(const base::Context& ctx, const Attempt& a,
                                           int status) const {
  base::Error cause = ctx.Err().value_or(base::Canceled());
  ErrorKind kind = cause.Is(base::DeadlineExceeded()) ? ErrorKind::Timeout : ErrorKind::Canceled;
  return Failure(a, kind, cause, status);
}

base::Result<Response> PortableClient::RunHop(const base::Context& ctx,
                                              base::Context& request_ctx,
                                              const std::atomic<bool>& request_expired,
                                              const Attempt& a, const Request& req) {
  auto target = CheckTarget(a.url);
  if (!target) return base::Fail(Failure(a, ErrorKind::Other, target.error()));

  Exchange ex;
  ex.method = a.method;
  ex.url = a.url;
  ex.origin = target->origin;
  ex.https = target->https;
  ex.headers = &a.headers;
  ex.body = a.body;

  Hop hop(opt_, clock_, request_ctx, *target, req);
  base::Status result = backend_->Run(request_ctx, ex, hop);
  // Once the head is in, any failure is a body that broke off: the error
  // keeps the status so callers can tell it from no answer at all.
  const int status = hop.head() ? hop.response().status : 0;
  if (!result || hop.stopped_by_context()) {
    if (ctx.Done()) return base::Fail(ContextFailure(ctx, a, status));
    if (request_expired)
      return base::Fail(Failure(a, ErrorKind::Timeout, base::Error("request timeout"), status));
    if (auto text = hop.expired())
      return base::Fail(Failure(a, ErrorKind::Timeout, base::Error(*text), status));
    if (result) return base::Fail(Failure(a, ErrorKind::Canceled, base::Canceled(), status));
    return base::Fail(Failure(a, Classify(result.error()), result.error(), status));
  }
  if (!hop.head()) {
    return base::Fail(
        Failure(a, ErrorKind::Other, base::Error("the server sent no response")));
  }
  Response resp = std::move(hop.response());
  resp.final_url = a.url;
  return resp;
}

base::Result<Response> PortableClient::Do(const base::Context& ctx, const Request& req) {
  Attempt a;
  a.method = req.method.empty() ? "GET" : base::ToUpperASCII(req.method);
  a.url = req.url;
  a.headers = req.headers;
  a.body = &req.body;
  if (ctx.Done()) return base::Fail(ContextFailure(ctx, a));

  // The request's own context: the caller's, plus the client's time-outs.
  // (Contexts are always made shared, so the caller's can be a parent.)
  auto request_ctx = base::Context::WithCancel(
      std::const_pointer_cast<base::Context>(ctx.shared_from_this()));
  std::atomic<bool> request_expired{false};
  std::shared_ptr<base::Timer> request_timer;
  if (opt_.request_timeout > base::Duration::zero()) {
    request_timer = clock_.AfterFunc(opt_.request_timeout, [&request_expired, &request_ctx] {
      request_expired = true;
      request_ctx->Cancel();
    });
  }
  struct StopOnExit {
    std::shared_ptr<base::Timer>& t;
    ~StopOnExit() {
      if (t) t->Stop();
    }
  } stop_timer{request_timer};

  const std::string empty;
  const auto first = CheckTarget(req.url);
  bool body_dropped = false;
  bool left_origin = false;
  for (int redirects = 0;; ++redirects) {
    auto resp = RunHop(ctx, *request_ctx, request_expired, a, req);
    if (!resp || !IsRedirect(resp->status) || opt_.max_redirects <= 0) return resp;
    std::string location = resp->headers.Get("Location");
    if (location.empty()) return resp;
    auto next = ResolveLocation(a.url, location);
    if (!next) return resp;
    if (redirects >= opt_.max_redirects) {
      a.url = *next;
      return base::Fail(Failure(
          a, ErrorKind::Other,
          base::Errorf("stopped after {} redirects", opt_.max_redirects)));
    }
    auto here = CheckTarget(a.url);
    auto then = CheckTarget(*next);
    if (here && here->https && then && !then->https) {
      return base::Fail(Failure(
          a, ErrorKind::Other,
          base::Errorf("服务器要求从加密的 https 跳转到不加密的 http 地址（{}），已拒绝",
                       then->origin)));
    }
    const bool same_origin = first && then && then->origin == first->origin;
    const bool repeats_body = resp->status == 307 || resp->status == 308;
    // As browsers do: 301/302/303 turn into a body-less GET (HEAD stays
    // HEAD); 307/308 repeat the request as it was.
    if (!repeats_body) {
      if (a.method != "GET" && a.method != "HEAD") a.method = "GET";
      a.body = &empty;
      body_dropped = true;
    }
    if (!same_origin) {
      if (repeats_body && (HasCredentials(a.headers) || !a.body->empty())) {
        return base::Fail(Failure(
            a, ErrorKind::Other,
            base::Errorf("服务器要求把带凭据或内容的请求原样转到另一个地址（{}），已拒绝",
                         then ? then->origin : RedactURL(*next))));
      }
      // Once away, credentials never come back on a later hop either.
      left_origin = true;
    }
    a.url = *next;
    a.headers = req.headers;
    if (body_dropped) {
      a.headers.Del("Content-Type");
      a.headers.Del("Content-Length");
    }
    if (left_origin) {
      for (std::string_view h : kCredentialHeaders) a.headers.Del(std::string(h));
    }
  }
}

}  // namespace

std::unique_ptr<HTTPClient> NewClient(const ClientOptions& options,
                                      std::unique_ptr<Backend> backend) {
  return std::make_unique<PortableClient>(options, std::move(backend));
}

std::unique_ptr<HTTPClient> NewClient(const ClientOptions& options) {
  return NewClient(options, NewPlatformBackend(options));
}

}  // namespace velquora::net
