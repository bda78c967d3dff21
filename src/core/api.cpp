#include "core/api.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/trim.h"

namespace velquora::core {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;
using nlohmann::json;

namespace {

constexpr size_t kJsonLimit = 16 << 20;
constexpr size_t kDrainLimit = 32 << 10;

std::unique_ptr<net::HttpClient> LoopbackClient(base::Duration overall) {
  net::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(2);
  o.request_timeout = overall;
  o.keep_alive = true;
  o.max_idle_per_host = 4;
  o.proxy = "";
  o.max_redirects = 0;
  return net::NewClient(o);
}

Error JsonError(const std::exception& e) { return Error(std::string("json: ") + e.what()); }

template <typename T>
T Get(const json& obj, const char* key, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  return it->get<T>();  // a wrong type throws and fails the decode
}

bool IsSelector(const json& entry) {
  return entry.is_object() && base::EqualFoldASCII(Get<std::string>(entry, "type", ""), "Selector");
}

std::string JsonString(std::string_view s) { return json(std::string(s)).dump(); }

const char kHex[] = "0123456789ABCDEF";

std::string Escape(std::string_view s, bool query) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    if (!query) keep = keep || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, true); }

bool Connection::Proxied() const {
  static const char* kLocal[] = {"", "PASS", "DIRECT", "REJECT", "COMPATIBLE", "REJECT-DROP"};
  for (const char* l : kLocal) {
    if (base::EqualFoldASCII(Node, l)) return false;
  }
  return true;
}

Result<std::optional<Group>> ParseMainGroup(std::string_view body) {
  try {
    json doc = json::parse(body);
    const json& proxies = doc.at("proxies");
    if (!proxies.is_object()) return Fail(Error("json: \"proxies\" is not an object"));

    std::string chosen;
    if (auto g = proxies.find("GLOBAL"); g != proxies.end() && g->is_object()) {
      for (const auto& name : Get<std::vector<std::string>>(*g, "all", {})) {
        auto it = proxies.find(name);
        if (name != "GLOBAL" && it != proxies.end() && IsSelector(*it)) {
          chosen = name;
          break;
        }
      }
    }
    if (chosen.empty()) {
      bool found = false;
      for (auto it = proxies.begin(); it != proxies.end(); ++it) {
        if (it.key() == "GLOBAL" || !IsSelector(it.value())) continue;
        if (!found || it.key() < chosen) chosen = it.key();
        found = true;
      }
      if (!found) return std::optional<Group>();
    }

    const json& entry = proxies.at(chosen);
    Group group;
    group.Name = Get<std::string>(entry, "name", chosen);
    group.Now = Get<std::string>(entry, "now", "");
    for (const auto& name : Get<std::vector<std::string>>(entry, "all", {})) {
      auto it = proxies.find(name);
      if (it == proxies.end() || !it->is_object()) continue;
      Node node;
      node.Name = name;
      node.Type = Get<std::string>(*it, "type", "");
      node.Alive = Get<bool>(*it, "alive", true);
      auto history = it->find("history");
      if (history != it->end() && history->is_array() && !history->empty()) {
        node.DelayMs = Get<int64_t>(history->back(), "delay", 0);
      }
      group.Nodes.push_back(std::move(node));
    }
    return std::optional<Group>(std::move(group));
  } catch (const std::exception& e) {
    return Fail(JsonError(e));
  }
}

Result<Connections> ParseConnections(std::string_view body) {
  try {
    json doc = json::parse(body);
    Connections out;
    out.UploadTotal = Get<int64_t>(doc, "uploadTotal", 0);
    out.DownloadTotal = Get<int64_t>(doc, "downloadTotal", 0);
    auto list = doc.find("connections");
    if (list != doc.end() && !list->is_null()) {
      for (const auto& c : *list) {
        Connection conn;
        conn.ID = Get<std::string>(c, "id", "");
        conn.Upload = Get<int64_t>(c, "upload", 0);
        conn.Download = Get<int64_t>(c, "download", 0);
        auto chains = Get<std::vector<std::string>>(c, "chains", {});
        if (!chains.empty()) conn.Node = chains.front();
        out.Items.push_back(std::move(conn));
      }
    }
    return out;
  } catch (const std::exception& e) {
    return Fail(JsonError(e));
  }
}

Result<Configs> ParseConfigs(std::string_view body) {
  try {
    json doc = json::parse(body);
    Configs c;
    c.Port = Get<int64_t>(doc, "port", 0);
    c.SocksPort = Get<int64_t>(doc, "socks-port", 0);
    c.MixedPort = Get<int64_t>(doc, "mixed-port", 0);
    c.Mode = Get<std::string>(doc, "mode", "");
    if (auto t = doc.find("tun"); t != doc.end() && !t->is_null()) {
      c.TUN.Enable = Get<bool>(*t, "enable", false);
      c.TUN.Device = Get<std::string>(*t, "device", "");
      c.TUN.Stack = Get<std::string>(*t, "stack", "");
    }
    return c;
  } catch (const std::exception& e) {
    return Fail(JsonError(e));
  }
}

API::API(std::string test_url, const logging::Logger* log)
    : test_url_(std::move(test_url)),
      log_((log ? *log : logging::Default()).With("component", "core-api")),
      http_(LoopbackClient(std::chrono::seconds(5))),
      slow_http_(LoopbackClient(std::chrono::seconds(30))) {}

void API::SetEndpoint(int port, const std::string& secret) {
  {
    std::unique_lock lock(mu_);
    port_ = port;
    secret_ = secret;
  }
  log_.Info("控制接口已就绪", {{"port", port}});
}

void API::Clear() {
  std::unique_lock lock(mu_);
  port_ = 0;
  secret_.clear();
}

Result<std::string> API::Call(const base::Context& ctx, net::HttpClient& client,
                              const std::string& method, const std::string& path,
                              const std::string& body) {
  int port;
  std::string secret;
  {
    std::shared_lock lock(mu_);
    port = port_;
    secret = secret_;
  }
  if (port == 0) return Fail(ErrNotRunning());
  net::Request req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.headers.Set("Authorization", "Bearer " + secret);
  if (!body.empty()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
  }
  req.body_limit = kJsonLimit;
  req.drain_limit = kDrainLimit;
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // The path is reported without its query.
  std::string shown = path.substr(0, path.find('?'));
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Errorf("core: {} 返回 HTTP {}", shown, resp->status));
  }
  return std::move(resp->body);
}

Result<Configs> API::GetConfigs(const base::Context& ctx) {
  auto body = Call(ctx, *http_, "GET", "/configs", "");
  Result<Configs> out = body ? ParseConfigs(*body) : Fail(body.error());
  if (!out) log_.Warn("读取内核配置失败", {{"err", out.error()}});
  return out;
}

Status API::SetMode(const base::Context& ctx, const Mode& mode) {
  // The mode is JSON-escaped: only "rule" and "global" are ever sent, and
  // escaping keeps any other text from changing the request's structure.
  auto body = Call(ctx, *http_, "PATCH", "/configs", "{\"mode\":" + JsonString(mode) + "}");
  if (!body) return Fail(body.error());
  return base::Ok();
}

Result<std::optional<Group>> API::MainGroup(const base::Context& ctx) {
  auto body = Call(ctx, *http_, "GET", "/proxies", "");
  if (!body) {
    log_.Warn("读取节点列表失败", {{"err", body.error()}});
    return Fail(body.error());
  }
  auto group = ParseMainGroup(*body);
  if (!group) log_.Warn("读取节点列表失败", {{"err", group.error()}});
  return group;
}

Status API::Select(const base::Context& ctx, const std::string& group, const std::string& node) {
  auto body =
      Call(ctx, *http_, "PUT", "/proxies/" + PathEscape(group), "{\"name\":" + JsonString(node) + "}");
  if (!body) return Fail(body.error());
  return base::Ok();
}

Status API::BindGlobalTo(const base::Context& ctx, const std::string& node) {
  return Select(ctx, "GLOBAL", node);
}

std::optional<int64_t> API::Delay(const base::Context& ctx, const std::string& node,
                                  base::Duration timeout) {
  if (timeout < base::Duration(1)) timeout = std::chrono::seconds(3);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  std::string path = "/proxies/" + PathEscape(node) + "/delay?timeout=" + std::to_string(ms) +
                     "&url=" + QueryEscape(test_url_);
  auto body = Call(ctx, *slow_http_, "GET", path, "");
  if (!body) return std::nullopt;
  try {
    json doc = json::parse(*body);
    int64_t delay = Get<int64_t>(doc, "delay", 0);
    if (delay <= 0) return std::nullopt;
    return delay;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<Connections> API::GetConnections(const base::Context& ctx) {
  auto body = Call(ctx, *http_, "GET", "/connections", "");
  if (!body) return Fail(body.error());
  return ParseConnections(*body);
}

}  // namespace velquora::core
