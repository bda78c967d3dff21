/*
 * Sends requests to the core's HTTP controller and turns its JSON answers into typed values. Every
 * request goes through Call, which copies the port and secret under a shared lock, sends with no
 * lock held and hands back the body of a 2xx answer. The Parse functions then read that body
 * without touching any API state; as a rule an absent field keeps its default and one of the wrong
 * kind fails the whole answer. SetEndpoint has to come before the first request, and Clear returns
 * the object to the state where Call refuses.
 */
#include "core/api.h"

#include <algorithm>
#include <mutex>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/trim.h"

namespace velquora::core {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;
using nlohmann::json;

namespace {

// 16 MiB for a body and 32 KiB for draining; Call sets both on every request.
constexpr size_t kJSONLimit = 16 << 20;
constexpr size_t kDrainLimit = 32 << 10;

// Both clients share these settings and differ only in the overall timeout. With no redirects
// followed, a 3xx answer that reaches Call counts as a failure there.
std::unique_ptr<net::HTTPClient> LoopbackClient(base::Duration overall) {
  net::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(2);
  o.request_timeout = overall;
  o.keep_alive = true;
  o.max_idle_per_host = 4;
  o.proxy = "";
  o.max_redirects = 0;
  return net::NewClient(o);
}

namespace bj = base::json;

// The core writes integers as integers; its answers are read strictly.
bj::Fields Fields(const json& obj) { return bj::Fields(obj, bj::Numbers::StrictIntegers); }

// Reads one field of the kind of `out`; a wrong kind fails the whole answer.
template <typename T>
Status Read(const json& obj, const char* key, T& out) {
  auto f = Fields(obj);
  // The type of `out` picks the reader at compile time. Any type not named here falls through to
  // the string-list reader, so a new kind of field needs its own branch. An absent key leaves
  // `out` as it was, which is how defaults survive.
  if constexpr (std::is_same_v<T, std::string>) {
    return f.Str(key, out);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return f.Int(key, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return f.Bool(key, out);
  } else {
    return f.Strings(key, out);
  }
}

// Reads the fields in order and stops at the first failure.
template <typename... Steps>
Status All(Steps&&... steps) {
  // The && fold stores each step's status and skips the rest once one has failed, so the result is
  // the first failure, or Ok if there was none. Fields read before the failure keep their new
  // values; callers drop the half-filled object.
  Status result = base::Ok();
  (void)((result = steps(), result.has_value()) && ...);
  return result;
}

// The parsed answer; a top-level null reads as an empty object, anything
// else that is not an object is the wrong kind.
Result<json> ParseObject(std::string_view body) {
  auto doc = bj::Parse(body);
  if (!doc) return Fail(doc.error());
  // For ParseConnections and ParseConfigs a null answer therefore yields defaults; ParseMainGroup
  // still fails on it, because it insists on "proxies".
  if (doc->is_null()) return json::object();
  if (!doc->is_object()) return Fail(bj::WrongKind("顶层", "对象"));
  return doc;
}

// An absent type stays empty and means "not a selector"; a type that is not text is an error, not
// false.
Result<bool> IsSelector(const json& entry) {
  std::string type;
  if (auto s = Read(entry, "type", type); !s) return Fail(s.error());
  return base::EqualFoldASCII(type, "Selector");
}

// Fills everything but Name, which the caller sets from the member list.
Status ReadNode(const json& entry, Node& node) {
  if (auto s = All([&] { return Read(entry, "type", node.Type); },
                   [&] { return Read(entry, "alive", node.Alive); });
      !s) {
    return s;
  }
  // Unlike type and alive, a "now" that is not text is ignored and does not fail the answer.
  if (const json* now = bj::Find(entry, "now"); now && now->is_string()) {
    node.Now = now->get<std::string>();
  }
  const json* history = bj::Find(entry, "history");
  if (!history) return base::Ok();
  if (!history->is_array()) return Fail(Fields(entry).WrongKind("history", "数组"));
  if (history->empty()) return base::Ok();
  // Only the last history entry counts: delays 120 then 0 give 0, and Usable() turns false. With
  // no history DelayMs stays unset, which Usable() accepts.
  int64_t delay = 0;
  if (auto s = Read(history->back(), "delay", delay); !s) return s;
  node.DelayMs = delay;
  return base::Ok();
}

// dump() adds the surrounding quotes and throws on text that is not valid UTF-8, so names must be
// UTF-8 by the time they get here.
std::string JSONString(std::string_view s) { return json(std::string(s)).dump(); }

const char kHex[] = "0123456789ABCDEF";

std::string Escape(std::string_view s, bool query) {
  std::string out;
  // The bytes must be unsigned: as a signed char 0xE8 would be negative, giving isalnum an invalid
  // argument and kHex a negative index. Unsigned, it splits into 14 and 8 and becomes %E8.
  for (unsigned char c : s) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    // '/' and '?' are missing on purpose from both sets: a node called "A/1" has to stay one
    // segment (A%2F1), and Call cuts the path at the first '?' when it reports an error.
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

// Compares without regard to ASCII case, so "direct" is local too. The empty entry covers
// connections with an empty chain. Any name not listed counts as proxied.
bool Connection::Proxied() const {
  static const char* kLocal[] = {"", "PASS", "DIRECT", "REJECT", "COMPATIBLE", "REJECT-DROP"};
  for (const char* l : kLocal) {
    if (base::EqualFoldASCII(Node, l)) return false;
  }
  return true;
}

// Picks the first selector in GLOBAL's own order, else the selector with the smallest name; with
// no selector the result is a successful nullopt, not an error.
Result<std::optional<Group>> ParseMainGroup(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return Fail(doc.error());
  // An answer without the table is not "no selector": it is a broken answer.
  const json* proxies = bj::Find(*doc, "proxies");
  if (!proxies) return Fail(Error("json: 缺少字段 \"proxies\""));
  if (!proxies->is_object()) return Fail(Fields(*doc).WrongKind("proxies", "对象"));

  // Every entry's type is read before one is chosen, so a malformed entry
  // fails the answer whichever entry wins.
  std::vector<std::string> selectors;
  for (auto it = proxies->begin(); it != proxies->end(); ++it) {
    if (!it->is_object()) continue;
    auto selector = IsSelector(it.value());
    if (!selector) return Fail(selector.error());
    // GLOBAL is kept out of the candidates, so it can never be returned as the main group, even if
    // a list names it.
    if (*selector && it.key() != "GLOBAL") selectors.push_back(it.key());
  }
  auto is_selector = [&](const std::string& name) {
    return std::find(selectors.begin(), selectors.end(), name) != selectors.end();
  };

  std::string chosen;
  if (const json* global = bj::Find(*proxies, "GLOBAL"); global && global->is_object()) {
    std::vector<std::string> all;
    if (auto s = Read(*global, "all", all); !s) return Fail(s.error());
    for (const auto& name : all) {
      if (is_selector(name)) {
        chosen = name;
        break;
      }
    }
  }
  // Reached when GLOBAL is absent or lists no selector. Taking the smallest name keeps the choice
  // stable: "Z" and "M" give "M".
  if (chosen.empty()) {
    if (selectors.empty()) return std::optional<Group>();
    chosen = *std::min_element(selectors.begin(), selectors.end());
  }

  // `chosen` came from the table's own keys, which this const lookup relies on: operator[] on a
  // const object must not be given an absent key.
  const json& entry = (*proxies)[chosen];
  Group group;
  // The key stands in when the entry has no "name" field.
  group.Name = chosen;
  std::vector<std::string> all;
  if (auto s = All([&] { return Read(entry, "name", group.Name); },
                   [&] { return Read(entry, "now", group.Now); },
                   [&] { return Read(entry, "all", all); });
      !s) {
    return Fail(s.error());
  }
  // Nodes keep the order of the group's list. A name without an entry is skipped, but a malformed
  // entry fails the whole group.
  for (const auto& name : all) {
    const json* member = bj::Find(*proxies, name);
    if (!member || !member->is_object()) continue;
    Node node;
    node.Name = name;
    if (auto s = ReadNode(*member, node); !s) return Fail(s.error());
    group.Nodes.push_back(std::move(node));
  }
  return std::optional<Group>(std::move(group));
}

Result<Connections> ParseConnections(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return Fail(doc.error());
  Connections out;
  if (auto s = All([&] { return Read(*doc, "uploadTotal", out.UploadTotal); },
                   [&] { return Read(*doc, "downloadTotal", out.DownloadTotal); });
      !s) {
    return Fail(s.error());
  }
  const json* list = bj::Find(*doc, "connections");
  if (!list) return out;
  if (!list->is_array()) return Fail(Fields(*doc).WrongKind("connections", "数组"));
  for (const auto& c : *list) {
    Connection conn;
    std::vector<std::string> chains;
    // A null element still adds an item with default values, so Items has as many entries as the
    // list.
    if (!c.is_null()) {
      if (!c.is_object()) return Fail(bj::WrongKind("字段 \"connections\" 的元素", "对象"));
      if (auto s = All([&] { return Read(c, "id", conn.ID); },
                       [&] { return Read(c, "upload", conn.Upload); },
                       [&] { return Read(c, "download", conn.Download); },
                       [&] { return Read(c, "chains", chains); });
          !s) {
        return Fail(s.error());
      }
    }
    // Node has to be copied before the next line moves the chain away.
    if (!chains.empty()) conn.Node = chains.front();
    conn.Chains = std::move(chains);
    out.Items.push_back(std::move(conn));
  }
  return out;
}

Result<Configs> ParseConfigs(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return Fail(doc.error());
  Configs c;
  if (auto s = All([&] { return Read(*doc, "port", c.Port); },
                   [&] { return Read(*doc, "socks-port", c.SocksPort); },
                   [&] { return Read(*doc, "mixed-port", c.MixedPort); },
                   [&] { return Read(*doc, "mode", c.Mode); });
      !s) {
    return Fail(s.error());
  }
  // Without a "tun" object the TUN fields keep their defaults, so it reads as disabled.
  if (const json* t = bj::Find(*doc, "tun")) {
    if (!t->is_object()) return Fail(Fields(*doc).WrongKind("tun", "对象"));
    if (auto s = All([&] { return Read(*t, "enable", c.TUN.Enable); },
                     [&] { return Read(*t, "device", c.TUN.Device); },
                     [&] { return Read(*t, "stack", c.TUN.Stack); });
        !s) {
      return Fail(s.error());
    }
  }
  return c;
}

// port_ starts at 0, so requests are refused until SetEndpoint is called.
API::API(std::string test_url, std::optional<logging::Logger> log)
    : test_url_(std::move(test_url)),
      log_((log ? *log : logging::Default()).With("component", "core-api")),
      http_(LoopbackClient(std::chrono::seconds(5))),
      slow_http_(LoopbackClient(std::chrono::seconds(30))) {}

void API::SetEndpoint(int port, const std::string& secret) {
  {
    // Port and secret change under one exclusive lock, so Call cannot pair a new port with an old
    // secret.
    std::unique_lock lock(mu_);
    port_ = port;
    secret_ = secret;
  }
  log_.Info("控制接口已就绪", {{"port", port}});
}

// Requests that have already copied the endpoint carry on; only later ones are refused.
void API::Clear() {
  std::unique_lock lock(mu_);
  port_ = 0;
  secret_.clear();
}

Result<std::string> API::Call(const base::Context& ctx, net::HTTPClient& client,
                              const std::string& method, const std::string& path,
                              const std::string& body) {
  int port;
  std::string secret;
  {
    // The lock covers only the copy. Holding it during the request would make SetEndpoint and
    // Clear wait for a slow delay test.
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
  req.body_limit = kJSONLimit;
  req.drain_limit = kDrainLimit;
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // The path is reported without its query.
  std::string shown = path.substr(0, path.find('?'));
  // Any 2xx passes, including a 204 with no body, which is enough for SetMode and Select since
  // they ignore the body.
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Errorf("core: {} 返回 HTTP {}", shown, resp->status));
  }
  return std::move(resp->body);
}

Result<Configs> API::GetConfigs(const base::Context& ctx) {
  auto body = Call(ctx, *http_, "GET", "/configs", "");
  Result<Configs> out = body ? ParseConfigs(*body) : Fail(body.error());
  // Transport, status and parse failures all end up in `out`, so one warning covers them.
  if (!out) log_.Warn("读取内核配置失败", {{"err", out.error()}});
  return out;
}

Status API::SetMode(const base::Context& ctx, const Mode& mode) {
  // The mode is JSON-escaped: only "rule" and "global" are ever sent, and
  // escaping keeps any other text from changing the request's structure.
  auto body = Call(ctx, *http_, "PATCH", "/configs", "{\"mode\":" + JSONString(mode) + "}");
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

// The group goes into the path and is percent-escaped; the node goes into the body and is
// JSON-escaped.
Status API::Select(const base::Context& ctx, const std::string& group, const std::string& node) {
  auto body =
      Call(ctx, *http_, "PUT", "/proxies/" + PathEscape(group), "{\"name\":" + JSONString(node) + "}");
  if (!body) return Fail(body.error());
  return base::Ok();
}

Status API::BindGlobalTo(const base::Context& ctx, const std::string& node) {
  return Select(ctx, "GLOBAL", node);
}

std::optional<int64_t> API::Delay(const base::Context& ctx, const std::string& node,
                                  base::Duration timeout) {
  // Zero and negative timeouts become 3 seconds, sent as timeout=3000.
  if (timeout < base::Duration(1)) timeout = std::chrono::seconds(3);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // The test URL is escaped whole, so a '&' or '?' inside it cannot end the url parameter early.
  std::string path = "/proxies/" + PathEscape(node) + "/delay?timeout=" + std::to_string(ms) +
                     "&url=" + QueryEscape(test_url_);
  auto body = Call(ctx, *slow_http_, "GET", path, "");
  if (!body) return std::nullopt;
  auto doc = ParseObject(*body);
  int64_t delay = 0;
  // `delay` stays 0 when the field is absent, so that case, like a reported 0, gives nullopt.
  if (!doc || !Read(*doc, "delay", delay) || delay <= 0) return std::nullopt;
  return delay;
}

Result<Connections> API::GetConnections(const base::Context& ctx) {
  auto body = Call(ctx, *http_, "GET", "/connections", "");
  if (!body) return Fail(body.error());
  return ParseConnections(*body);
}

}  // namespace velquora::core
