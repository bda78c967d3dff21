/*
 * Answers a JSON API over HTTP for inspecting and steering the running core. Each client
 * connection runs through Serve, which reads a request, passes it to Handle and writes the reply,
 * until the client or an error ends it. Handle checks the secret first, then routes by path and
 * method to the configuration, proxy and connection calls, which work on the objects in deps_.
 * Refusals travel back as ordinary replies with a status and a JSON message.
 */
#include "standin_core/controller.h"

#include <charconv>

#include "standin_core/log_line.h"

namespace velquora::standin {

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(60);
// The two limits bound how much memory one request can make the server set aside.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;

HTTPReply JSON(int status, const nlohmann::json& j) { return HTTPReply{status, j.dump()}; }
HTTPReply Message(int status, std::string_view msg) { return JSON(status, {{"message", msg}}); }
HTTPReply NoContent() { return HTTPReply{204, ""}; }

std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Error";
  }
}

// Compares without an early exit, so the time taken says nothing about how
// much of a guessed secret was right.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Turns the library's exception into an empty result. A body such as "null" or "5" is still valid
// JSON, so callers must also test for an object.
std::optional<nlohmann::json> ParseJSON(const std::string& body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// The handler captures `this` and reaches deps_ and secret_ through it, so the controller has to
// stay at its address while the server runs.
Controller::Controller(Deps deps, std::string secret, Listener listener)
    : deps_(std::move(deps)),
      secret_(std::move(secret)),
      server_(std::move(listener), [this](Socket client, Waker* waker) { Serve(std::move(client), waker); }) {}

// Handlers use the controller's members, so the server is stopped before those are destroyed.
Controller::~Controller() { Stop(); }

bool Controller::Authorized(const RequestHead& head) const {
  // With no secret configured each request is accepted. Otherwise the header must equal "Bearer "
  // plus the secret, exact in case and spacing.
  if (secret_.empty()) return true;
  auto auth = head.Header("Authorization");
  return auth && ConstantTimeEquals(*auth, "Bearer " + secret_);
}

void Controller::Serve(Socket client, Waker* waker) {
  for (;;) {
    // Made anew for each request, so the idle time starts over when a kept-open connection waits
    // for its next one.
    IOCtl ctl = IOCtl::For(waker, kIdleTimeout);
    auto text = ReadHeaderBlock(client, kMaxHead, ctl);
    // Nothing readable arrived, so there is no request to answer and the connection just ends.
    if (!text) return;
    auto head = ParseRequestHead(*text);
    HTTPReply reply;
    // Stays true when the head cannot be parsed: where the next request would begin is then
    // unknown.
    bool close = true;
    if (!head) {
      reply = Message(400, "Body invalid");
    } else {
      auto conn = head->Header("Connection");
      // HTTP/1.0 closes after one reply; later versions stay open unless the client asks for
      // "close".
      close = head->version == "HTTP/1.0" || (conn && base::EqualFoldASCII(*conn, "close"));
      std::string body;
      auto length = head->Header("Content-Length");
      size_t n = 0;
      // Transfer codings are not decoded here, so the end of the body cannot be found; the request
      // is refused and the connection closed.
      if (head->Header("Transfer-Encoding")) {
        reply = Message(411, "Content-Length required");
        close = true;
      } else if (length && (std::from_chars(length->data(), length->data() + length->size(), n).ec != std::errc() ||
                            n > kMaxBody)) {
        reply = Message(413, "Body too large");
        // The refused body is still unread. Were the connection kept, its bytes would be taken for
        // the next request head.
        close = true;
      } else {
        body.resize(n);
        // n is 0 without a Content-Length, and then nothing is read. A body that ends early gets
        // no reply.
        if (n > 0 && !ReadFull(client, body.data(), n, ctl)) return;
        reply = Handle(*head, body, waker);
      }
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, Reason(reply.status));
    // A 204 reply has no body, and HTTP forbids a Content-Length on it.
    if (reply.status != 204) {
      out += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", reply.body.size());
    }
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    out += reply.body;
    if (!WriteAll(client, out, ctl) || close) return;
  }
}

HTTPReply Controller::Handle(const RequestHead& head, const std::string& body, const Waker* waker) {
  // Comes before routing, so a client without the secret gets 401 for unknown paths too.
  if (!Authorized(head)) return Message(401, "Unauthorized");
  std::string path = head.target;
  // A server must accept the absolute form of the target too (RFC 9112
  // 3.2.2), although clients send it only to proxies: the route is its path.
  if (path.starts_with("http://") || path.starts_with("https://")) {
    const size_t authority = path.find("//") + 2;
    const size_t slash = path.find('/', authority);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  std::string query;
  if (auto q = path.find('?'); q != std::string::npos) {
    // The query must be copied out before resize cuts it from the same string.
    query = path.substr(q + 1);
    path.resize(q);
  }
  const std::string& m = head.method;
  if (path == "/" && m == "GET") return JSON(200, {{"hello", "standin-core"}});
  if (path == "/version" && m == "GET") return JSON(200, {{"meta", true}, {"version", "standin-core"}});
  if (path == "/configs") {
    if (m == "GET") return Configs();
    if (m == "PATCH") return PatchConfigs(body);
    return Message(405, "Method Not Allowed");
  }
  if (path == "/proxies" || path.starts_with("/proxies/")) {
    // 9 is the length of "/proxies/", so both "/proxies" and "/proxies/" give an empty rest and
    // mean the whole list.
    std::string rest = path.size() > 9 ? path.substr(9) : "";
    return Proxies(m, rest, query, body, waker);
  }
  if (path == "/connections") {
    if (m == "GET") return JSON(200, deps_.table->Snapshot());
    if (m == "DELETE") {
      deps_.table->CloseAll();
      return NoContent();
    }
    return Message(405, "Method Not Allowed");
  }
  if (path.starts_with("/connections/") && m == "DELETE") {
    auto id = PercentDecode(path.substr(13));
    if (id) deps_.table->Close(*id);
    // The reply is 204 whether or not the id was listed, so closing a connection that has just
    // ended is no error.
    return NoContent();
  }
  return Message(404, "resource not found");
}

HTTPReply Controller::Configs() {
  // Starts from the supplied settings, then overwrites mode and tun with their present values,
  // which PatchConfigs can change at run time.
  nlohmann::json j = deps_.configs();
  j["mode"] = deps_.engine->mode();
  TUNConfig t = deps_.tun->Current();
  j["tun"] = {{"enable", t.enable},
              {"device", t.device},
              {"stack", t.stack},
              {"dns-hijack", t.dns_hijack},
              {"auto-route", t.auto_route},
              {"auto-detect-interface", t.auto_detect_interface}};
  return JSON(200, j);
}

HTTPReply Controller::PatchConfigs(const std::string& body) {
  auto j = ParseJSON(body);
  if (!j || !j->is_object()) return Message(400, "Body invalid");
  // Check everything before changing anything.
  if (j->contains("mode") && !(*j)["mode"].is_string()) return Message(400, "Body invalid");
  // Points into `j`, which lives until the function returns; null means the request leaves tun
  // alone.
  const nlohmann::json* tun_enable = nullptr;
  if (j->contains("tun")) {
    const auto& tun = (*j)["tun"];
    if (!tun.is_object()) return Message(400, "Body invalid");
    if (tun.contains("enable")) {
      if (!tun["enable"].is_boolean()) return Message(400, "Body invalid");
      tun_enable = &tun["enable"];
    }
  }
  if (j->contains("log-level") && !(*j)["log-level"].is_string()) return Message(400, "Body invalid");
  if (j->contains("mode")) {
    std::string mode = (*j)["mode"].get<std::string>();
    // The one step that can still refuse, so it runs before the tun and log level changes: an
    // unknown mode then leaves both as they were.
    if (!deps_.engine->SetMode(mode)) return Message(400, "Body invalid");
    Log(Level::Info, fmt::format("Switch to {} mode", deps_.engine->mode()));
  }
  if (tun_enable) deps_.tun->SetEnable(tun_enable->get<bool>());
  if (j->contains("log-level")) SetLogLevel(ParseLevel((*j)["log-level"].get<std::string>()));
  return NoContent();
}

HTTPReply Controller::Proxies(const std::string& method, const std::string& rest, const std::string& query,
                              const std::string& body, const Waker* waker) {
  if (rest.empty()) {
    if (method != "GET") return Message(405, "Method Not Allowed");
    return JSON(200, deps_.engine->ProxiesJSON());
  }
  // Split before decoding: a name may hold an escaped "/".
  std::string raw_name = rest;
  std::string action;
  // For "a%2Fb/delay" the raw name is "a%2Fb" and the action "delay"; decoding afterwards gives
  // the name "a/b".
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    raw_name = rest.substr(0, slash);
    action = rest.substr(slash + 1);
  }
  auto name = PercentDecode(raw_name);
  // Covers a broken escape as well as an empty name, as in "/proxies//delay".
  if (!name || name->empty()) return Message(400, "Body invalid");

  if (action.empty()) {
    if (method == "GET") {
      auto entry = deps_.engine->ProxyJSON(*name);
      if (!entry) return Message(404, "resource not found");
      return JSON(200, *entry);
    }
    if (method == "PUT") {
      auto j = ParseJSON(body);
      if (!j || !j->is_object() || !j->contains("name") || !(*j)["name"].is_string())
        return Message(400, "Body invalid");
      std::string member = (*j)["name"].get<std::string>();
      auto st = deps_.engine->Select(*name, member);
      if (!st) {
        // Only the engine's not-found error becomes 404; its other refusals are reported as 400
        // with the engine's own text.
        int status = base::Is(st.error(), Engine::NotFound()) ? 404 : 400;
        return Message(status, st.error().text());
      }
      Log(Level::Info, fmt::format("[Selector] {} selected {}", *name, member));
      return NoContent();
    }
    return Message(405, "Method Not Allowed");
  }
  if (action == "delay" && method == "GET") {
    // Checked before the parameters, so an unknown name gives 404 even when url or timeout is
    // missing.
    if (!deps_.engine->Has(*name)) return Message(404, "resource not found");
    auto url = QueryValue(query, "url");
    auto timeout_text = QueryValue(query, "timeout");
    int timeout_ms = 0;
    if (!url || url->empty() || !timeout_text ||
        std::from_chars(timeout_text->data(), timeout_text->data() + timeout_text->size(), timeout_ms).ec !=
            std::errc() ||
        timeout_ms <= 0)
      return Message(400, "Body invalid");
    auto delay = deps_.engine->TestDelay(*name, *url, std::chrono::milliseconds(timeout_ms), waker);
    if (!delay) {
      // A timeout has its own status so that clients can tell it from other failures. Those get a
      // fixed 503 message, with the cause only in the debug log.
      if (base::Is(delay.error(), IOTimeout())) return Message(504, "Timeout");
      Log(Level::Debug, fmt::format("delay test of {}: {}", *name, delay.error().text()));
      return Message(503, "An error occurred in the delay test");
    }
    return JSON(200, {{"delay", *delay}});
  }
  // Reached by unknown actions and also by "delay" with a method other than GET.
  return Message(404, "resource not found");
}

}  // namespace velquora::standin
