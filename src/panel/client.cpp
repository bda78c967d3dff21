/*
 * Builds requests for the panel, sends them over a shared HTTP client and turns transport failures
 * into user messages. An operation enters through send, which calls newRequest for the URL, form
 * and headers and doRequest for the exchange; doRequest also feeds the Date header to
 * observeClock, whose offset Now() adds to the local clock. The offset is guarded by clock_mu_ and
 * the process-wide user agent by g_ua_mu. HTTP error statuses are not judged here: send returns
 * such answers as successes.
 */
#include "panel/client.h"

#include <shared_mutex>

#include "base/trim.h"
#include "base/url.h"
#include "net/redact.h"
#include "panel/http_date.h"
#include "panel/request.h"

namespace velquora::panel {

namespace {

std::shared_mutex g_ua_mu;
// Hands out a bare reference without locking, so callers must hold g_ua_mu while they use it.
std::string& UserAgentSlot() {
  static std::string ua = "Velquora/unknown (Windows)";
  return ua;
}

std::string EncodeForm(const Form& form) {
  // A multimap iterates keys in sorted order and equal keys in insertion
  // order, which is exactly the encoding the panel expects.
  std::string out;
  for (const auto& [k, v] : form) {
    // Once a pair is written, out holds at least "=", so it is empty before the first pair alone,
    // even if that key is empty.
    if (!out.empty()) out += '&';
    out += base::QueryEscape(k);
    out += '=';
    out += base::QueryEscape(v);
  }
  return out;
}

}  // namespace

void SetClientVersion(std::string_view version) {
  std::string v(base::TrimSpace(version));
  if (v.empty()) v = "unknown";
  std::unique_lock lock(g_ua_mu);
  UserAgentSlot() = "Velquora/" + v + " (Windows)";
}

// Returns a copy, since a reference would outlive the lock.
std::string CurrentUserAgent() {
  std::shared_lock lock(g_ua_mu);
  return UserAgentSlot();
}

net::ClientOptions DefaultTransportOptions() {
  net::ClientOptions o;
  o.connect_timeout = base::seconds(10);
  o.tls_handshake_timeout = base::seconds(10);
  o.response_header_timeout = base::seconds(20);
  o.request_timeout = base::seconds(20);
  o.keep_alive = true;
  o.max_idle_per_host = 4;
  o.proxy = "";
  return o;
}

std::string URLPath(std::string_view url) {
  auto u = base::ParseURL(url);
  return u ? u->Path : std::string();
}

Client::Client(std::string base_url, ClientOptions options)
    : http_(std::move(options.http)),
      log_(options.logger ? *options.logger : logging::ForComponent("panel")),
      clock_(options.clock ? *options.clock : base::SystemClock()) {
  while (base_url.ends_with('/')) base_url.pop_back();
  base_url_ = std::move(base_url);
  if (!http_) http_ = net::NewClient(DefaultTransportOptions());
}

base::TimePoint Client::Now() const {
  std::lock_guard lock(clock_mu_);
  return clock_.Now() + clock_delta_;
}

// Leading slashes are stripped so that "/user/info" and "user/info" give the same URL; path may
// carry a query. A null form means no body and no Content-Type, and an empty auth means no
// Authorization header.
base::Result<net::Request> Client::newRequest(std::string_view method, std::string_view path,
                                              std::string_view auth, const Form* form) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string url = base_url_ + "/api/v1/" + std::string(path);
  if (!base::ParseURL(url)) return base::Fail(MakeError("接口地址无法解析: " + net::RedactURL(url)));
  net::Request req;
  req.method = std::string(method);
  req.url = std::move(url);
  if (form) {
    req.body = EncodeForm(*form);
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  }
  if (!auth.empty()) req.headers.Set("Authorization", std::string(auth));
  req.headers.Set("User-Agent", CurrentUserAgent());
  req.headers.Set("Accept", "application/json");
  req.drain_limit = kDrainLimit;
  return req;
}

base::Result<net::Response> Client::doRequest(const base::Context& ctx, const net::Request& req) {
  auto resp = http_->Do(ctx, req);
  if (resp) observeClock(resp->headers.Get("Date"));
  return resp;
}

void Client::observeClock(std::string_view date_header) {
  if (date_header.empty()) return;
  auto panel_time = ParseHTTPDate(date_header);
  if (!panel_time) return;
  std::lock_guard lock(clock_mu_);
  // The newest reading replaces the old offset. With the local clock at 12:00:00 and a Date of
  // 12:01:30 the offset is +90 s; a missing or unreadable Date keeps the previous one.
  clock_delta_ = *panel_time - clock_.Now();
}

base::Error WrapTransportError(const base::Error& cause) {
  const char* msg = "网络连接失败，请检查网络后重试";
  net::ErrorKind kind = net::Classify(cause);
  // Both the classified kind and the wrapped sentinel are tested, because a cause may carry just
  // one of them. Cancellation is tested before the time-out, so it wins when both apply.
  if (kind == net::ErrorKind::Canceled || base::Is(cause, base::Canceled())) {
    msg = "请求已取消";
  } else if (kind == net::ErrorKind::Timeout || base::Is(cause, base::DeadlineExceeded())) {
    msg = "连接超时，请检查网络后重试";
  } else if (kind == net::ErrorKind::NameResolution) {
    msg = "域名解析失败，服务器可能已更换地址";
  }
  return MakeWrappedError(msg, 0, cause.text(), cause);
}

base::Error TransportFailure(const base::Context& ctx, const base::Error& err) {
  // An error of kind Other may merely be the effect of a finished context. Joining the context's
  // own reason to it lets WrapTransportError find the cancellation or deadline instead of blaming
  // the network.
  if (auto why = ctx.Err(); why && net::Classify(err) == net::ErrorKind::Other) {
    return WrapTransportError(base::Error::Wrapping(err.text(), {err, *why}));
  }
  return WrapTransportError(err);
}

base::Result<Client::Sent> Client::send(const base::Context& ctx, std::string_view method,
                                        std::string_view path, std::string_view auth,
                                        const Form* form, size_t body_limit) {
  auto req = newRequest(method, path, auth, form);
  if (!req) return base::Fail(req.error());
  req->body_limit = body_limit;
  auto resp = doRequest(ctx, *req);
  if (!resp) {
    // The panel answered but its body broke off: keep the status, so the
    // caller can tell "answered 502 and hung up" from no answer at all.
    const auto* broken = resp.error().As<net::TransportError>();
    if (broken && broken->status > 0) {
      return base::Fail(MakeWrappedError("读取响应失败: " + net::FailureCause(resp.error()),
                                         broken->status, "url=" + net::RedactURL(req->url), resp.error()));
    }
    return base::Fail(TransportFailure(ctx, resp.error()));
  }
  // The URL travels on only into error texts and details: redacted once here.
  return Sent{std::move(*resp), net::RedactURL(req->url)};
}

// Keeps just the body: the status is dropped, so an error page comes back as a success too.
base::Result<std::string> Client::postRaw(const base::Context& ctx, std::string_view path,
                                          const Form& form, std::string_view auth) {
  auto sent = send(ctx, "POST", path, auth, &form, kEnvelopeBodyLimit);
  if (!sent) return base::Fail(sent.error());
  return std::move(sent->resp.body);
}

Factory NewFactory(ClientOptions options) {
  // Filled in before the lambda copies options; otherwise each client would create its own HTTP
  // client in its constructor.
  if (!options.http) options.http = net::NewClient(DefaultTransportOptions());
  return [options](const std::string& base_url) {
    return std::make_shared<Client>(base_url, options);
  };
}

}  // namespace velquora::panel
