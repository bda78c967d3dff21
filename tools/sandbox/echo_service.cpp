/*
 * Pretends to be a set of public address-lookup services. Each request passes through two
 * stateless steps: IdentityFor maps the caller's loopback address to an invented place, and
 * EchoBody renders that place in the shape the path asks for. The provider lists pair the same
 * paths with the parsers that read them, so a change to a shape here must match its parser.
 */
#include "sandbox/echo_service.h"

#include <array>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velquora::sandbox {

namespace {

using nlohmann::json;

struct Place {
  const char* code;
  const char* english;
  const char* chinese;
  const char* city;
};

// The places relays appear in, in the order of their exit addresses
// (127.0.0.2 is the first).
constexpr std::array<Place, 6> kPlaces = {{
    {"HK", "Hong Kong", "香港", "香港"},
    {"JP", "Japan", "日本", "东京"},
    {"SG", "Singapore", "新加坡", "新加坡"},
    {"US", "United States", "美国", "洛杉矶"},
    {"GB", "United Kingdom", "英国", "伦敦"},
    {"DE", "Germany", "德国", "法兰克福"},
}};
constexpr Place kHome = {"CN", "China", "中国", "上海"};
constexpr std::array<const char*, 3> kRanges = {"192.0.2.", "198.51.100.", "203.0.113."};

// The last octet of a 127.x.y.z address, or 0.
int LoopbackHost(std::string_view ip) {
  if (!ip.starts_with("127.")) return 0;
  size_t dot = ip.rfind('.');
  int n = 0;
  auto tail = ip.substr(dot + 1);
  auto [p, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), n);
  if (ec != std::errc() || p != tail.data() + tail.size()) return 0;
  return n;
}

}  // namespace

EchoIdentity IdentityFor(std::string_view loopback_ip) {
  int n = LoopbackHost(loopback_ip);
  // Catches 1 and the 0 of an unusable address, which also keeps n - 2 below from going negative.
  if (n <= 1) {
    return {"203.0.113.10", kHome.code, kHome.english, kHome.chinese, kHome.city};
  }
  const Place& p = kPlaces[static_cast<size_t>(n - 2) % kPlaces.size()];
  return {fmt::format("{}{}", kRanges[static_cast<size_t>(n - 2) % kRanges.size()], n), p.code,
          p.english, p.chinese, p.city};
}

std::string EchoBody(std::string_view path, const EchoIdentity& id) {
  if (path == "/status-location") {
    // Two plain strings in braces become a JSON array, not an object, which is the form "location"
    // needs.
    return json{{"ret", "ok"}, {"data", {{"ip", id.ip}, {"location", {id.chinese, id.city}}}}}.dump();
  }
  if (path == "/ip") return json{{"ip", id.ip}}.dump();
  if (path == "/ip-success-country") {
    return json{{"ip", id.ip}, {"success", true}, {"country", id.english}}.dump();
  }
  if (path == "/ip-country") return json{{"ip", id.ip}, {"country", id.code}}.dump();
  // Empty marks an unknown path; the handler in Start turns it into a 404.
  return "";
}

base::Result<std::unique_ptr<EchoService>> EchoService::Start(EchoOptions options) {
  std::unique_ptr<EchoService> e(new EchoService());
  httpserver::Options so;
  so.address = options.address;
  so.port = options.port;
  so.max_body_bytes = 4096;
  auto server = httpserver::Server::Start(so, [](const httpserver::Request& req) {
    if (req.method != "GET" && req.method != "HEAD") {
      return httpserver::Response::Text(405, "method not allowed");
    }
    std::string body = EchoBody(req.path, IdentityFor(req.peer_ip));
    if (body.empty()) return httpserver::Response::Text(404, "not found");
    return httpserver::Response::JSON(200, body);
  });
  if (!server) return base::Fail(server.error());
  e->server_ = std::move(*server);
  return e;
}

EchoService::~EchoService() { Stop(); }

void EchoService::Stop() {
  // Null when Start failed before storing the server, as the destructor still runs then.
  if (server_) server_->Stop();
}

std::vector<netcheck::Provider> EchoService::DirectProviders() const {
  return {{"sandbox-location", URL() + "/status-location", netcheck::ParseStatusAndLocation},
          {"sandbox-country", URL() + "/ip-success-country", netcheck::ParseIPSuccessCountry},
          {"sandbox-ip", URL() + "/ip", netcheck::ParseIPOnly}};
}

std::vector<netcheck::Provider> EchoService::ProxyProviders() const {
  return {{"sandbox-country", URL() + "/ip-success-country", netcheck::ParseIPSuccessCountry},
          {"sandbox-code", URL() + "/ip-country", netcheck::ParseIPCountry},
          {"sandbox-ip", URL() + "/ip", netcheck::ParseIPOnly}};
}

}  // namespace velquora::sandbox
