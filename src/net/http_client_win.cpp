// WinHTTP backend: one exchange per Run, in WinHTTP's asynchronous mode.
//
// Every WinHTTP call returns at once and reports its completion through the
// status callback, which only records what happened and wakes the calling
// thread; the observer is called on that thread alone. Every wait is bounded
// (kSlice) and looks at the Context between slices, and the Context's
// done-callback wakes the wait at once, so Run returns within the contract's
// 100 ms whatever WinHTTP is doing. Closing a WinHTTP handle does not
// cancel a call that is blocked inside it everywhere (Wine does not), so an
// abandoned exchange may still complete later: everything its callbacks
// touch (the state, the read buffer, the request body) is owned by a Call
// that lives until WinHTTP reports the request handle closed.
//
// WinHTTP's own time-outs are all switched off (the client runs them on its
// clock), it never follows redirects, keeps cookies or answers
// authentication challenges, and it never looks at the system's proxy
// settings: the session is WINHTTP_ACCESS_TYPE_NO_PROXY unless
// ClientOptions::proxy names one.
//
// Keep-alive: WinHTTP pools connections by itself and offers no idle cap, so
// the cap is kept by deciding per request whether its connection may stay:
// a request holds one of max_idle_per_host keep-alive slots of its origin
// while it runs, and one that finds none free asks for "Connection: close".
// A connection outlives its request only when that request held a slot and
// was read to its end, so at most max_idle_per_host connections per origin
// are ever kept.
//
// Body reads run on a thread of the exchange (BodyReader): WinHttpReadData is
// the one WinHTTP call that was seen to block its caller despite the
// asynchronous mode.
//
// What WinHTTP cannot do is refused clearly rather than done differently:
// binding a local address, resolve entries for https (the certificate would
// be checked against the address, not the name) and a trust file other than
// the system store.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/ascii.h"
#include "base/trim.h"
#include "base/url.h"
#include "net/http_backend.h"
#include "platform/utf16_win.h"

namespace velquora::net {
namespace {

constexpr DWORD kSliceMs = 20;
constexpr DWORD kReadBuffer = 256 << 10;

base::Error Failure(ErrorKind kind, std::string text) {
  return base::Error(std::move(text)).WithPayload(TransportError{kind});
}

// The client's error kind and a short cause for a WinHTTP or socket error.
base::Error FailureOfCode(DWORD code, DWORD secure_flags, const std::string& host) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return Failure(ErrorKind::Timeout, "operation timed out");
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return Failure(ErrorKind::NameResolution, "could not resolve host: " + host);
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
      return Failure(ErrorKind::Other, "connection refused");
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return Failure(ErrorKind::Other, "connection reset by peer");
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return Failure(ErrorKind::Other, "malformed HTTP response");
    case ERROR_WINHTTP_SECURE_FAILURE:
      if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
        return Failure(ErrorKind::Other, "tls: certificate signed by unknown authority");
      if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
        return Failure(ErrorKind::Other, "tls: certificate is not valid for \"" + host + "\"");
      if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
        return Failure(ErrorKind::Other, "tls: certificate has expired or is not yet valid");
      if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)
        return Failure(ErrorKind::Other, "tls: certificate has been revoked");
      return Failure(ErrorKind::Other, "tls: certificate verification failed");
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      // The handshake failed below WinHTTP; Wine reports every refused
      // certificate this way too.
      return Failure(ErrorKind::Other, "tls: secure channel error (handshake or certificate refused)");
    default:
      return Failure(ErrorKind::Other, "winhttp error " + std::to_string(code));
  }
}

// What one exchange's callbacks share with the thread that runs it. Lives
// until WinHTTP closes the request handle (`self`), which may be after Run
// has returned.
struct Call {
  std::mutex mu;
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::shared_ptr<Call> self;

  // Recorded by the callback, read under mu.
  bool connected = false;
  bool sending = false;  // TLS (if any) is up and the request is being written
  uint64_t bytes_sent = 0;  // request bytes written so far
  bool sent = false;        // WinHttpSendRequest completed
  bool head = false;
  std::optional<DWORD> available;  // answer of the last WinHttpQueryDataAvailable
  std::optional<DWORD> read;       // answer of the last WinHttpReadData
  std::optional<DWORD> error;
  DWORD secure_flags = 0;

  // Buffers WinHTTP writes into or reads from while a call is pending.
  std::string body;
  std::vector<char> buffer = std::vector<char>(kReadBuffer);

  // The body reader's hand-over (BodyReader).
  HANDLE read_go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD read_want = 0;
  bool read_asked = false;    // a read waits to be taken
  bool read_in_call = false;  // the reader is inside WinHttpReadData
  bool read_quit = false;

  ~Call() {
    CloseHandle(wake);
    CloseHandle(read_go);
  }
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* call = reinterpret_cast<Call*>(context);
  if (!call) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    std::shared_ptr<Call> last;
    {
      std::lock_guard lock(call->mu);
      last = std::move(call->self);
    }
    return;  // `last` may free the call here; nothing touches it after
  }
  {
    std::lock_guard lock(call->mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER: call->connected = true; break;
      case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: call->sending = true; break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
        call->bytes_sent += *static_cast<DWORD*>(info);
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: call->sent = true; break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: call->head = true; break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        call->available = *static_cast<DWORD*>(info);
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: call->read = length; break;
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        call->secure_flags = *static_cast<DWORD*>(info);
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        call->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        break;
      default: return;
    }
  }
  SetEvent(call->wake);
}

// Runs the exchange's WinHttpReadData calls on a thread of its own. Wine's
// WinHttpReadData can block its caller even on an asynchronous handle (at
// the end of a chunk it waits for the next chunk's size), so the exchange's
// thread hands reads over and keeps waiting in slices. The thread touches
// nothing but the call it shares; when the exchange ends it is joined, or,
// if it is still inside a read that WinHTTP will not give up, left to end
// with that read.
class BodyReader {
 public:
  BodyReader(std::shared_ptr<Call> call, HINTERNET request) : call_(std::move(call)), request_(request) {}
  ~BodyReader() {
    if (!thread_.joinable()) return;
    bool busy;
    {
      std::lock_guard lock(call_->mu);
      call_->read_quit = true;
      busy = call_->read_in_call;
    }
    SetEvent(call_->read_go);
    if (busy) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void Read(DWORD want) {
    {
      std::lock_guard lock(call_->mu);
      call_->read_want = want;
      call_->read_asked = true;
    }
    if (!thread_.joinable()) thread_ = std::thread(Loop, call_, request_);
    SetEvent(call_->read_go);
  }

 private:
  static void Loop(std::shared_ptr<Call> call, HINTERNET request) {
    for (;;) {
      WaitForSingleObject(call->read_go, INFINITE);
      DWORD want;
      {
        std::lock_guard lock(call->mu);
        if (call->read_quit) return;
        if (!call->read_asked) continue;
        call->read_asked = false;
        call->read_in_call = true;
        want = call->read_want;
      }
      BOOL ok = WinHttpReadData(request, call->buffer.data(), want, nullptr);
      DWORD code = ok ? 0 : GetLastError();
      {
        std::lock_guard lock(call->mu);
        if (!ok && !call->error) call->error = code;
        // The completion may already have let the exchange ask for the
        // next read: that request stays in read_asked.
        call->read_in_call = false;
        if (call->read_quit) return;
      }
      if (!ok) SetEvent(call->wake);
    }
  }

  std::shared_ptr<Call> call_;
  HINTERNET request_;
  std::thread thread_;
};

struct HandleCloser {
  void operator()(HINTERNET h) const {
    if (h) WinHttpCloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Where a request goes: the URL taken apart, and the address to dial when a
// resolve entry maps its host.
struct Target {
  std::string host;
  int port = 0;
  std::string path;  // request target: escaped path and query
  std::string dial_host;
  std::string authority;  // for the Host header when dialling elsewhere
};

std::optional<Target> ParseTarget(const Exchange& ex, const std::vector<std::string>& resolve) {
  auto u = base::ParseURL(ex.url);
  if (!u) return std::nullopt;
  Target t;
  t.host = u->Hostname();
  std::string port = u->Port();
  t.port = port.empty() ? (ex.https ? 443 : 80) : std::atoi(port.c_str());
  t.path = u->EscapedPath();
  if (t.path.empty()) t.path = "/";
  if (u->ForceQuery || !u->RawQuery.empty()) t.path += "?" + u->RawQuery;
  t.dial_host = t.host;
  // "host:port:address" entries, as libcurl takes them.
  for (const auto& entry : resolve) {
    size_t first = entry.find(':');
    size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
    if (second == std::string::npos) continue;
    if (!base::EqualFoldASCII(entry.substr(0, first), t.host)) continue;
    if (entry.substr(first + 1, second - first - 1) != std::to_string(t.port)) continue;
    t.dial_host = entry.substr(second + 1);
    if (t.dial_host.size() > 2 && t.dial_host.front() == '[') t.dial_host = t.dial_host.substr(1, t.dial_host.size() - 2);
    t.authority = u->Host;
    break;
  }
  return t;
}

// The status line and header lines of WINHTTP_QUERY_RAW_HEADERS_CRLF.
Headers ParseHeaders(std::string_view raw) {
  Headers headers;
  bool first = true;
  std::vector<std::pair<std::string, std::string>> list;
  while (!raw.empty()) {
    size_t eol = raw.find('\n');
    std::string_view line = raw.substr(0, eol);
    raw = eol == std::string_view::npos ? std::string_view() : raw.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      continue;
    }
    if (line.empty()) continue;
    if ((line.front() == ' ' || line.front() == '\t') && !list.empty()) {
      list.back().second += " " + std::string(base::TrimASCIISpace(line));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    list.emplace_back(std::string(base::TrimASCIISpace(line.substr(0, colon))),
                      std::string(base::TrimASCIISpace(line.substr(colon + 1))));
  }
  for (auto& [n, v] : list) headers.Add(std::move(n), std::move(v));
  return headers;
}

class WinHttpBackend final : public Backend {
 public:
  explicit WinHttpBackend(const ClientOptions& options) : opt_(options) {
    if (opt_.proxy.empty()) {
      session_ = OpenSession(WINHTTP_ACCESS_TYPE_NO_PROXY, L"");
      return;
    }
    // "http://host:port" -> "host:port", the form WinHTTP takes.
    std::string p = opt_.proxy;
    if (size_t scheme = p.find("://"); scheme != std::string::npos) p = p.substr(scheme + 3);
    while (!p.empty() && p.back() == '/') p.pop_back();
    session_ = OpenSession(WINHTTP_ACCESS_TYPE_NAMED_PROXY, platform::Widen(p));
    // Some WinHTTP implementations (Wine's) take a request whose host is
    // spelled as the proxy's for one that needs no proxy and send the proxy
    // the bare path ("GET /ip"), which a proxy must refuse. A local proxy
    // meeting a local target on its own host - the core and a local service
    // on 127.0.0.1 - gets a second session that names the proxy by the other
    // loopback name, so the names always differ and the proxy always gets
    // the whole address.
    size_t colon = p.rfind(':');
    if (colon == std::string::npos || p.find(']') != std::string::npos) return;
    std::string host = p.substr(0, colon);
    std::string other;
    if (host == "127.0.0.1") other = "localhost";
    else if (base::EqualFoldASCII(host, "localhost")) other = "127.0.0.1";
    if (other.empty()) return;
    proxy_host_ = host;
    same_host_session_ = OpenSession(WINHTTP_ACCESS_TYPE_NAMED_PROXY, platform::Widen(other + p.substr(colon)));
  }

  ~WinHttpBackend() override {
    // Pending callbacks only touch their Call, never the backend.
    if (session_) WinHttpSetStatusCallback(session_.get(), nullptr, 0, 0);
    if (same_host_session_) WinHttpSetStatusCallback(same_host_session_.get(), nullptr, 0, 0);
  }

  base::Status Run(const base::Context& ctx, const Exchange& ex, ExchangeObserver& observer) override;

 private:
  bool TakeSlot(const std::string& origin) {
    if (!opt_.keep_alive || opt_.max_idle_per_host <= 0) return false;
    std::lock_guard lock(mu_);
    int& used = slots_[origin];
    if (used >= opt_.max_idle_per_host) return false;
    ++used;
    return true;
  }
  void ReturnSlot(const std::string& origin) {
    std::lock_guard lock(mu_);
    --slots_[origin];
  }

  const ClientOptions opt_;
  static Handle OpenSession(DWORD access, const std::wstring& proxy) {
    Handle session(WinHttpOpen(nullptr, access, proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session) return session;
    WinHttpSetStatusCallback(session.get(), OnStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    // HTTP/2 where the system has it (Windows 10 1607 and later); an older
    // system refuses the option and speaks HTTP/1.1.
    DWORD h2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &h2, sizeof h2);
    return session;
  }

  Handle session_;
  // Set when the proxy is local: the proxy's host as configured, and the
  // session for targets on that same host (see the constructor).
  std::string proxy_host_;
  Handle same_host_session_;
  std::mutex mu_;
  std::map<std::string, int> slots_;
};

// One exchange in flight: waits, with the observer's progress reports.
class Exchanger {
 public:
  Exchanger(const base::Context& ctx, const Exchange& ex, ExchangeObserver& observer,
            std::shared_ptr<Call> call, HINTERNET request, std::string host)
      : ctx_(ctx), ex_(ex), observer_(observer), call_(std::move(call)), request_(request),
        host_(std::move(host)) {}

  // Waits until `done` holds for the call's state (checked under its lock),
  // reporting progress on the way. Fails on a WinHTTP error or a done Context.
  template <typename Done>
  base::Status Await(Done done) {
    for (;;) {
      bool connected, sending, written, ready;
      std::optional<DWORD> error;
      DWORD secure_flags;
      {
        std::lock_guard lock(call_->mu);
        connected = call_->connected;
        sending = call_->sending;
        // The body is on the wire once as many bytes went out as it has
        // (the head adds more). Wine completes WinHttpSendRequest only when
        // the answer's status line is in, so completion comes too late to
        // start the wait for the head.
        written = call_->sent || (call_->bytes_sent > 0 && call_->bytes_sent >= call_->body.size());
        error = call_->error;
        secure_flags = call_->secure_flags;
        ready = done(*call_);
      }
      if (connected || sending) ReportConnected();
      if (sending) ReportSecured();
      if (written) ReportSent();
      if (error) return base::Fail(FailureOfCode(*error, secure_flags, host_));
      if (ready) return base::Ok();
      if (ctx_.Done()) return base::Fail(Failure(ErrorKind::Canceled, "canceled"));
      WaitForSingleObject(call_->wake, kSliceMs);
    }
  }

  void ReportConnected() {
    if (connected_) return;
    connected_ = true;
    observer_.OnConnected();
  }
  void ReportSecured() {
    if (secured_ || !ex_.https) return;
    secured_ = true;
    observer_.OnSecured();
  }
  void ReportSent() {
    if (sent_) return;
    ReportConnected();
    ReportSecured();
    sent_ = true;
    observer_.OnRequestSent();
  }

 private:
  const base::Context& ctx_;
  const Exchange& ex_;
  ExchangeObserver& observer_;
  std::shared_ptr<Call> call_;
  HINTERNET request_;
  std::string host_;
  bool connected_ = false;
  bool secured_ = false;
  bool sent_ = false;
};

std::wstring QueryText(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return L"";
  std::wstring out(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return L"";
  out.resize(size / sizeof(wchar_t));
  return out;
}

base::Status WinHttpBackend::Run(const base::Context& ctx, const Exchange& ex,
                                 ExchangeObserver& observer) {
  if (ctx.Done()) return base::Fail(Failure(ErrorKind::Canceled, "canceled"));
  if (!session_)
    return base::Fail(Failure(ErrorKind::Other, "winhttp error " + std::to_string(GetLastError())));
  if (!opt_.local_address.empty())
    return base::Fail(Failure(ErrorKind::Other, "binding a local address is not available on Windows"));
  if (!opt_.ca_file.empty() && ex.https)
    return base::Fail(Failure(ErrorKind::Other,
                              "a trust file other than the system store is not available on Windows"));
  auto target = ParseTarget(ex, opt_.resolve);
  if (!target) return base::Fail(Failure(ErrorKind::Other, "invalid URL"));
  if (!target->authority.empty() && ex.https)
    return base::Fail(Failure(ErrorKind::Other, "resolve entries for https are not available on Windows"));

  HINTERNET session = session_.get();
  if (same_host_session_ && base::EqualFoldASCII(target->dial_host, proxy_host_)) {
    session = same_host_session_.get();
  }
  Handle connection(WinHttpConnect(session, platform::Widen(target->dial_host).c_str(),
                                   static_cast<INTERNET_PORT>(target->port), 0));
  if (!connection) return base::Fail(FailureOfCode(GetLastError(), 0, target->host));

  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (ex.https) flags |= WINHTTP_FLAG_SECURE;
  Handle request(WinHttpOpenRequest(connection.get(), platform::Widen(ex.method).c_str(),
                                    platform::Widen(target->path).c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request) return base::Fail(FailureOfCode(GetLastError(), 0, target->host));

  // From here on the call belongs to the request handle: WinHTTP frees it
  // through HANDLE_CLOSING, however late that comes.
  auto call = std::make_shared<Call>();
  call->self = call;
  call->body = *ex.body;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(call.get());
  WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);

  const bool slot = TakeSlot(ex.origin);
  struct SlotReturn {
    WinHttpBackend* b;
    const std::string& origin;
    bool held;
    ~SlotReturn() {
      if (held) b->ReturnSlot(origin);
    }
  } slot_return{this, ex.origin, slot};

  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  if (!slot) features |= WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  // The client owns every time-out; WinHTTP waits as long as it is let.
  WinHttpSetTimeouts(request.get(), 0, 0, 0, 0);
  DWORD infinite = INFINITE;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &infinite, sizeof infinite);

  // The caller's headers as they are (a repeated name stays repeated); the
  // Host of a resolve entry replaces WinHTTP's own.
  std::wstring header_block;
  for (const auto& [name, value] : ex.headers->entries()) {
    if (base::EqualFoldASCII(name, "Content-Length") || base::EqualFoldASCII(name, "Host")) continue;
    header_block += platform::Widen(name + ": " + value + "\r\n");
  }
  if (!header_block.empty() &&
      !WinHttpAddRequestHeaders(request.get(), header_block.c_str(), static_cast<DWORD>(header_block.size()),
                                WINHTTP_ADDREQ_FLAG_ADD))
    return base::Fail(FailureOfCode(GetLastError(), 0, target->host));
  if (!target->authority.empty()) {
    std::wstring host = platform::Widen("Host: " + target->authority + "\r\n");
    if (!WinHttpAddRequestHeaders(request.get(), host.c_str(), static_cast<DWORD>(host.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return base::Fail(FailureOfCode(GetLastError(), 0, target->host));
  }

  // Wakes the wait at once when the Context ends; the waiting thread then
  // closes the request.
  HANDLE wake = call->wake;
  base::ScopedDoneCallback on_done(ctx, [wake] { SetEvent(wake); });

  Exchanger x(ctx, ex, observer, call, request.get(), target->host);
  const DWORD body_size = static_cast<DWORD>(call->body.size());
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          body_size ? call->body.data() : WINHTTP_NO_REQUEST_DATA, body_size, body_size,
                          context))
    return base::Fail(FailureOfCode(GetLastError(), 0, target->host));
  if (auto st = x.Await([](Call& c) { return c.sent; }); !st) return st;
  x.ReportSent();

  if (!WinHttpReceiveResponse(request.get(), nullptr))
    return base::Fail(FailureOfCode(GetLastError(), 0, target->host));
  if (auto st = x.Await([](Call& c) { return c.head; }); !st) return st;

  DWORD status = 0, size = sizeof status;
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  std::string protocol = platform::Narrow(QueryText(request.get(), WINHTTP_QUERY_VERSION));
  DWORD used = 0, used_size = sizeof used;
  if (WinHttpQueryOption(request.get(), WINHTTP_OPTION_HTTP_PROTOCOL_USED, &used, &used_size) &&
      (used & WINHTTP_PROTOCOL_FLAG_HTTP2))
    protocol = "HTTP/2";
  Headers headers = ParseHeaders(platform::Narrow(QueryText(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF)));
  // A body announced with a length that ends early is a failure, not an
  // end: WinHTTP reports it as the end of the data.
  std::optional<uint64_t> declared;
  const bool bodiless = ex.method == "HEAD" || status == 204 || status == 304 || status < 200;
  if (std::string cl = headers.Get("Content-Length"); !cl.empty() && !bodiless &&
                                                      !headers.Has("Transfer-Encoding")) {
    declared = std::strtoull(cl.c_str(), nullptr, 10);
  }
  observer.OnResponse(static_cast<int>(status), protocol.empty() ? "HTTP/1.1" : protocol,
                      std::move(headers));

  uint64_t received = 0;
  BodyReader reader(call, request.get());
  for (;;) {
    // A body of known length is read in large pieces straight away (a read
    // never waits for more than the body has left); a chunked one in the
    // pieces WinHTTP has at hand, so each arrives as soon as it is in.
    DWORD want = kReadBuffer;
    if (declared) {
      if (received >= *declared) break;
      want = static_cast<DWORD>(std::min<uint64_t>(*declared - received, kReadBuffer));
    } else {
      {
        std::lock_guard lock(call->mu);
        call->available.reset();
      }
      if (!WinHttpQueryDataAvailable(request.get(), nullptr))
        return base::Fail(FailureOfCode(GetLastError(), 0, target->host));
      if (auto st = x.Await([](Call& c) { return c.available.has_value(); }); !st) return st;
      {
        std::lock_guard lock(call->mu);
        want = std::min<DWORD>(*call->available, kReadBuffer);
      }
      if (want == 0) break;
    }
    {
      std::lock_guard lock(call->mu);
      call->read.reset();
    }
    reader.Read(want);
    if (auto st = x.Await([](Call& c) { return c.read.has_value(); }); !st) return st;
    DWORD got;
    {
      std::lock_guard lock(call->mu);
      got = *call->read;
    }
    if (got == 0) break;
    received += got;
    // Stopping early closes the request unread, so WinHTTP drops the
    // connection instead of pooling it.
    if (!observer.OnBody(std::string_view(call->buffer.data(), got))) return base::Ok();
  }
  if (declared && received < *declared) {
    return base::Fail(Failure(ErrorKind::Other, "transfer closed with " +
                                                     std::to_string(*declared - received) +
                                                     " bytes remaining to read"));
  }
  return base::Ok();
}

}  // namespace

std::unique_ptr<Backend> NewPlatformBackend(const ClientOptions& options) {
  return std::make_unique<WinHttpBackend>(options);
}

}  // namespace velquora::net
