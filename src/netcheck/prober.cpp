#include "netcheck/prober.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/trim.h"
#include "net/http_client.h"

namespace velquora::netcheck {

using base::Errorf;
using base::Fail;
using base::Result;

namespace {

using nlohmann::json;

// Used twice: as the timeout of a single request and as the deadline for the whole list. Raising
// it lengthens both.
constexpr base::Duration kProbeLimit = base::seconds(8);
constexpr size_t kBodyLimit = 64 << 10;
constexpr size_t kDrainLimit = 4 << 10;

// The answer as a JSON object, or nullopt when it does not decode to one
// (null decodes to an object without keys, as an absent answer would).
std::optional<json> DecodeObject(std::string_view body) {
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  if (j.is_null()) return json::object();
  if (!j.is_object()) return std::nullopt;
  return j;
}

// Reads a text member; a member of another type makes the whole answer
// undecodable, a missing or null one reads as empty.
bool TextMember(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

bool IPInfo::Valid() const { return !base::IsBlank(IP); }

std::string IPInfo::Display() const {
  if (base::IsBlank(Country)) return IP;
  return IP + " · " + Country;
}

std::optional<IPInfo> ParseStatusAndLocation(std::string_view body) {
  auto j = DecodeObject(body);
  if (!j) return std::nullopt;
  std::string ret, ip;
  std::vector<std::string> location;
  if (!TextMember(*j, "ret", ret)) return std::nullopt;
  // A missing or null data leaves ip empty and is rejected by the blank check further down; data
  // of another type is rejected here.
  if (auto data = j->find("data"); data != j->end() && !data->is_null()) {
    if (!data->is_object() || !TextMember(*data, "ip", ip)) return std::nullopt;
    if (auto loc = data->find("location"); loc != data->end() && !loc->is_null()) {
      if (!loc->is_array()) return std::nullopt;
      // Every element must be text although just the first is used: ["中国", 1] rejects the whole
      // answer.
      for (const auto& item : *loc) {
        if (!item.is_string()) return std::nullopt;
        location.push_back(item.get<std::string>());
      }
    }
  }
  if (ret != "ok" || base::IsBlank(ip)) return std::nullopt;
  // For ["中国", "北京"] the country becomes "中国". An empty array still gives a valid result, with an
  // empty country.
  return IPInfo{ip, location.empty() ? "" : base::TrimSpaceCopy(location.front())};
}

std::optional<IPInfo> ParseIPOnly(std::string_view body) {
  auto j = DecodeObject(body);
  std::string ip;
  if (!j || !TextMember(*j, "ip", ip) || base::IsBlank(ip)) return std::nullopt;
  return IPInfo{ip, ""};
}

std::optional<IPInfo> ParseIPSuccessCountry(std::string_view body) {
  auto j = DecodeObject(body);
  std::string ip, country;
  if (!j || !TextMember(*j, "ip", ip) || !TextMember(*j, "country", country)) return std::nullopt;
  // The flag can veto but is not required: absent or null passes, false rejects even when an ip is
  // present, and the text "true" rejects because it is not a boolean.
  if (auto s = j->find("success"); s != j->end() && !s->is_null()) {
    if (!s->is_boolean()) return std::nullopt;
    if (!s->get<bool>()) return std::nullopt;
  }
  if (base::IsBlank(ip)) return std::nullopt;
  return IPInfo{ip, LocalizeCountry(country)};
}

std::optional<IPInfo> ParseIPCountry(std::string_view body) {
  auto j = DecodeObject(body);
  std::string ip, country;
  if (!j || !TextMember(*j, "ip", ip) || !TextMember(*j, "country", country)) return std::nullopt;
  if (base::IsBlank(ip)) return std::nullopt;
  return IPInfo{ip, LocalizeCountry(country)};
}

std::string LocalizeCountry(std::string_view country) {
  struct Entry {
    std::string_view label;
    // Entries with two keys leave the third slot as an empty view, which the lookup skips.
    std::array<std::string_view, 3> keys;
  };
  static constexpr Entry kNames[] = {
      {"香港", {"HK", "Hong Kong"}},
      {"台湾", {"TW", "Taiwan"}},
      {"澳门", {"MO", "Macao", "Macau"}},
      {"中国", {"CN", "China"}},
      {"日本", {"JP", "Japan"}},
      {"韩国", {"KR", "South Korea"}},
      {"新加坡", {"SG", "Singapore"}},
      {"美国", {"US", "United States"}},
      {"加拿大", {"CA", "Canada"}},
      {"英国", {"GB", "United Kingdom"}},
      {"德国", {"DE", "Germany"}},
      {"法国", {"FR", "France"}},
      {"荷兰", {"NL", "Netherlands"}},
      {"俄罗斯", {"RU", "Russia"}},
      {"土耳其", {"TR", "Turkey", "Türkiye"}},
      {"印度", {"IN", "India"}},
      {"越南", {"VN", "Vietnam"}},
      {"泰国", {"TH", "Thailand"}},
      {"马来西亚", {"MY", "Malaysia"}},
      {"菲律宾", {"PH", "Philippines"}},
      {"印度尼西亚", {"ID", "Indonesia"}},
      {"澳大利亚", {"AU", "Australia"}},
      {"新西兰", {"NZ", "New Zealand"}},
      {"阿根廷", {"AR", "Argentina"}},
      {"巴西", {"BR", "Brazil"}},
      {"爱尔兰", {"IE", "Ireland"}},
      {"意大利", {"IT", "Italy"}},
      {"西班牙", {"ES", "Spain"}},
      {"瑞典", {"SE", "Sweden"}},
      {"瑞士", {"CH", "Switzerland"}},
      {"波兰", {"PL", "Poland"}},
      {"阿联酋", {"AE", "United Arab Emirates"}},
      {"南非", {"ZA", "South Africa"}},
  };
  // The match is exact and case-sensitive after trimming: " HK " gives "香港", while "hk" comes back
  // as "hk".
  std::string_view t = base::TrimSpace(country);
  if (!t.empty()) {
    for (const auto& e : kNames)
      for (std::string_view k : e.keys)
        if (!k.empty() && k == t) return std::string(e.label);
  }
  return std::string(t);
}

// The public services. Each answers a plain GET with one JSON object:
//   myip.ipip.net/json  - in mainland China, status-and-location shape with
//                         Chinese location names (country first)
//   ipwho.is            - ip-success-country shape, English country names
//   api.ipify.org       - ip-only shape with ?format=json
//   ipinfo.io/json      - ip-country shape, two-letter country codes
// Only the request (GET, User-Agent curl/8.0) and these shapes bind us; a
// service that changes its answer simply fails over to the next.
std::vector<Provider> DirectProviders() {
  // The order is the order of trial. ipify yields no country, so it sits last and is asked once
  // the others have failed.
  return {
      {"ipip.net", "https://myip.ipip.net/json", ParseStatusAndLocation},
      {"ipwho.is", "https://ipwho.is/", ParseIPSuccessCountry},
      {"ipify", "https://api.ipify.org/?format=json", ParseIPOnly},
  };
}

std::vector<Provider> ProxyProviders() {
  return {
      {"ipwho.is", "https://ipwho.is/", ParseIPSuccessCountry},
      {"ipinfo.io", "https://ipinfo.io/json", ParseIPCountry},
      {"ipify", "https://api.ipify.org/?format=json", ParseIPOnly},
  };
}

std::vector<Provider> ProvidersFromSetting(std::string_view text) {
  static const std::pair<std::string_view, Parser> kShapes[] = {
      {"status-and-location", ParseStatusAndLocation},
      {"ip-only", ParseIPOnly},
      {"ip-success-country", ParseIPSuccessCountry},
      {"ip-country", ParseIPCountry},
  };
  std::vector<Provider> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view piece = base::TrimSpace(text.substr(0, comma));
    // Moves past the comma before any continue below; otherwise a skipped piece would be read
    // again forever.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Splits at the first '=', so a later one stays in the URL: "ip-only=U?format=json" gives
    // shape "ip-only" and URL "U?format=json". A comma, however, always ends the piece.
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view shape = base::TrimSpace(piece.substr(0, eq));
    std::string url(base::TrimSpace(piece.substr(eq + 1)));
    if (url.empty()) continue;
    for (const auto& [name, parse] : kShapes) {
      if (name == shape) out.push_back({url, url, parse});
    }
  }
  return out;
}

// The clock is held by reference and must outlive the Prober.
Prober::Prober(std::optional<logging::Logger> log, std::vector<Provider> override_providers,
               base::Clock& clock)
    : override_(std::move(override_providers)),
      log_(log ? log->With("component", "netcheck") : logging::ForComponent("netcheck")),
      clock_(clock) {}

namespace {

Result<IPInfo> Query(const base::Context& ctx, net::HTTPClient& client, const Provider& p) {
  net::Request req;
  req.method = "GET";
  req.url = p.url;
  req.headers.Set("User-Agent", "curl/8.0");
  req.body_limit = kBodyLimit;
  // The client drains at most this much of what is left and closes the
  // connection on every path.
  req.drain_limit = kDrainLimit;
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299)
    return Fail(Errorf("{} 返回 HTTP {}", p.name, resp->status));
  auto info = p.parse ? p.parse(resp->body) : std::nullopt;
  if (!info) return Fail(Errorf("{} 返回的内容无法解析", p.name));
  return *info;
}

}  // namespace

Result<IPInfo> Prober::Probe(const base::Context& ctx, int port) const {
  net::ClientOptions opts;
  // Shorter than the overall limit, so a first provider that never connects costs about 6 of the 8
  // seconds and leaves about 2 for the others.
  opts.connect_timeout = base::seconds(6);
  opts.tls_handshake_timeout = base::seconds(6);
  opts.request_timeout = kProbeLimit;
  opts.keep_alive = false;
  opts.max_redirects = 10;
  if (port >= 1) opts.proxy = "http://127.0.0.1:" + std::to_string(port);
  auto client = net::NewClient(opts);

  // Created once, outside the loop, so the time is shared: if the first provider fails after 5
  // seconds, the rest have 3 between them.
  auto limited = base::Context::WithTimeout(ctx, kProbeLimit, clock_);
  // A non-empty override wins whatever the port is; the port then decides just whether the
  // requests go through the proxy.
  const std::vector<Provider> list =
      !override_.empty() ? override_ : (port < 1 ? DirectProviders() : ProxyProviders());

  std::optional<base::Error> last;
  for (const auto& p : list) {
    auto info = Query(*limited, *client, p);
    if (info) return info;
    log_.Debug("出口 IP 查询源不可用", {logging::Attr("provider", p.name), logging::Attr("err", info.error())});
    last = info.error();
    // Once the deadline has passed, further attempts could not succeed. The check comes after the
    // success return and after last is stored, so a late answer still counts and the error names
    // the provider failure.
    if (limited->Done()) break;
  }
  // Unset only if the list had no entries; filling it in keeps the dereference below valid.
  if (!last) last = base::Error("没有可用的查询源");
  return Fail(Errorf("netcheck: 查询出口 IP 失败: {}", *last));
}

}  // namespace velquora::netcheck
