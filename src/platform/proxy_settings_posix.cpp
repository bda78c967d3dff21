// Linux desktops keep the proxy in GSettings (org.gnome.system.proxy), read by
// GNOME, GLib's proxy resolver and most toolkits. Mapping of the values:
//   Enabled   <-> mode "manual" (anything else reads as false)
//   Mode      <-> mode as read ("none", "manual", "auto"); when a write
//                 carries it, it is the mode written, so an automatic setup
//                 comes back as it was. Without it, Enabled picks "manual",
//                 and false turns "manual" into "none" and leaves "none" and
//                 "auto" alone
//   AutoConfigURL <-> autoconfig-url, written only together with Mode
//   Server    <-> http.host/http.port and https.host/https.port, as "host:port"
//                 when both are the same, else "http=host:port;https=host:port";
//                 an unset pair (empty host, port 0) is "", an empty host with
//                 a port is ":port", so a read value writes back unchanged
//   Override  <-> ignore-hosts, joined with ";"
//
// Every write is read back after a sync: the dconf backend without a session
// bus accepts a write and silently drops it, and that must be an error here,
// not a proxy the caller believes is switched.
//
// GLib's keyfile backend (GSETTINGS_BACKEND=keyfile: desktops without dconf,
// headless sessions) is not thread-safe: the process's default instance
// reloads its file from a file monitor on the main loop, replacing its
// in-memory copy with whatever the file held when the reload read it, while
// this store writes from a worker thread. A write that lands between the
// reload's read and its swap is lost (and the old copy is freed under the
// writer). On that backend every operation therefore gets an instance of its
// own, made from the file on disk, whose monitors dispatch into a main
// context nobody runs; one process-wide lock orders the operations, and the
// read-back loads the file afresh, so it checks what is really on disk.
#include "platform/proxy_settings.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace velquora::platform {
namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;

struct Endpoint {
  std::string host;
  int port = 0;
  bool operator==(const Endpoint&) const = default;
};

std::string FormatEndpoint(const Endpoint& e) {
  if (e.host.empty() && e.port == 0) return "";
  std::string host = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
  return host + ":" + std::to_string(e.port);
}

std::optional<Endpoint> ParseEndpoint(std::string_view t) {
  if (t.empty()) return Endpoint{};
  size_t colon = t.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = t.substr(0, colon);
  std::string_view port = t.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 host must be bracketed
  }
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535)
    return std::nullopt;
  return Endpoint{std::string(host), p};
}

struct Servers {
  Endpoint http;
  Endpoint https;
};

std::string FormatServers(const Servers& s) {
  std::string http = FormatEndpoint(s.http);
  std::string https = FormatEndpoint(s.https);
  if (http == https) return http;
  return "http=" + http + ";https=" + https;
}

std::optional<Servers> ParseServers(std::string_view text) {
  if (text.find('=') == std::string_view::npos) {
    auto e = ParseEndpoint(text);
    if (!e) return std::nullopt;
    return Servers{*e, *e};
  }
  Servers out;
  while (!text.empty()) {
    size_t semi = text.find(';');
    std::string_view item = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view proto = item.substr(0, eq);
    auto e = ParseEndpoint(item.substr(eq + 1));
    if (!e) return std::nullopt;
    if (proto == "http") {
      out.http = *e;
    } else if (proto == "https") {
      out.https = *e;
    } else {
      return std::nullopt;  // other protocols have no place in these settings
    }
  }
  return out;
}

std::vector<std::string> SplitOverride(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  while (true) {
    size_t semi = text.find(';');
    out.emplace_back(text.substr(0, semi));
    if (semi == std::string_view::npos) break;
    text = text.substr(semi + 1);
  }
  return out;
}

std::string JoinOverride(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ';';
    out += items[i];
  }
  return out;
}

// Everything the store reads or writes, in GSettings terms.
struct Raw {
  std::string mode;
  std::string autoconfig_url;
  Servers servers;
  std::vector<std::string> ignore;
};

struct Unref {
  void operator()(GSettings* s) const { g_object_unref(s); }
  void operator()(GSettingsSchema* s) const { g_settings_schema_unref(s); }
  void operator()(GSettingsBackend* b) const { g_object_unref(b); }
};
using SettingsPtr = std::unique_ptr<GSettings, Unref>;
using SchemaPtr = std::unique_ptr<GSettingsSchema, Unref>;
using BackendPtr = std::unique_ptr<GSettingsBackend, Unref>;

bool DefaultBackendIsKeyfile() {
  static const bool keyfile = [] {
    GSettingsBackend* b = g_settings_backend_get_default();
    bool k = g_strcmp0(G_OBJECT_TYPE_NAME(b), "GKeyfileSettingsBackend") == 0;
    g_object_unref(b);
    return k;
  }();
  return keyfile;
}

// The backend one operation works through. On the keyfile backend it holds
// the process-wide lock and a main context of its own for the lifetime of
// the operation, and Fresh() gives an instance just loaded from the file;
// elsewhere it is empty and Fresh() gives null (the default backend).
class BackendScope {
 public:
  BackendScope() : keyfile_(DefaultBackendIsKeyfile()) {
    if (!keyfile_) return;
    lock_ = std::unique_lock(Mutex());
    context_ = g_main_context_new();
    // Monitors and watches made from here on dispatch into context_, which
    // is never run: nothing reloads behind the operation's back.
    g_main_context_push_thread_default(context_);
  }
  ~BackendScope() {
    if (!keyfile_) return;
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  BackendScope(const BackendScope&) = delete;
  BackendScope& operator=(const BackendScope&) = delete;

  bool Private() const { return keyfile_; }

  BackendPtr Fresh() const {
    if (!keyfile_) return nullptr;
    // The file GLib's default keyfile instance uses.
    gchar* file = g_build_filename(g_get_user_config_dir(), "glib-2.0", "settings", "keyfile",
                                   nullptr);
    BackendPtr b(g_keyfile_settings_backend_new(file, "/", nullptr));
    g_free(file);
    return b;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mu;
    return mu;
  }

  bool keyfile_;
  std::unique_lock<std::mutex> lock_;
  GMainContext* context_ = nullptr;
};

class GSettingsStore : public ProxySettingsStore {
 public:
  explicit GSettingsStore(std::string schema) : schema_(std::move(schema)) {}

  Result<ProxySettings> Read() override {
    BackendScope scope;
    auto h = Open(scope.Fresh());
    if (!h) return Fail(h.error());
    Raw raw = ReadRaw(*h);
    return ProxySettings{raw.mode == "manual", FormatServers(raw.servers), JoinOverride(raw.ignore),
                         raw.mode, raw.autoconfig_url};
  }

  Status Write(const ProxySettings& s) override {
    BackendScope scope;
    auto h = Open(scope.Fresh());
    if (!h) return Fail(h.error());
    auto servers = ParseServers(s.Server);
    if (!servers) return Fail(Errorf("代理服务器地址无法解析: {}", s.Server));
    Raw want;
    want.servers = *servers;
    want.ignore = SplitOverride(s.Override);
    std::string current_mode = ReadString(h->root.get(), "mode");
    std::string current_url = ReadString(h->root.get(), "autoconfig-url");
    want.autoconfig_url = current_url;
    if (!s.Mode.empty()) {
      // A mode outside the schema's choices would be refused by GSettings
      // with only a warning on stderr.
      if (s.Mode != "none" && s.Mode != "manual" && s.Mode != "auto")
        return Fail(Errorf("代理模式无法识别: {}", s.Mode));
      want.mode = s.Mode;
      want.autoconfig_url = s.AutoConfigURL;
    } else if (s.Enabled) {
      want.mode = "manual";
    } else {
      want.mode = current_mode == "manual" ? "none" : current_mode;
    }

    // Same order as the registry store: servers, bypass list, switch last.
    if (auto st = WriteEndpoint(h->http.get(), "http", want.servers.http); !st) return st;
    if (auto st = WriteEndpoint(h->https.get(), "https", want.servers.https); !st) return st;
    std::vector<const char*> strv;
    for (const auto& item : want.ignore) strv.push_back(item.c_str());
    strv.push_back(nullptr);
    if (!g_settings_set_strv(h->root.get(), "ignore-hosts", strv.data()))
      return Fail(Errorf("写入 {} 失败: 该项不可写", "ignore-hosts"));
    if (want.autoconfig_url != current_url &&
        !g_settings_set_string(h->root.get(), "autoconfig-url", want.autoconfig_url.c_str()))
      return Fail(Errorf("写入 {} 失败: 该项不可写", "autoconfig-url"));
    if (want.mode != current_mode && !g_settings_set_string(h->root.get(), "mode", want.mode.c_str()))
      return Fail(Errorf("写入 {} 失败: 该项不可写", "mode"));
    g_settings_sync();

    // On the keyfile backend, read back what the file now holds.
    Raw got;
    if (scope.Private()) {
      auto check = Open(scope.Fresh());
      if (!check) return Fail(check.error());
      got = ReadRaw(*check);
    } else {
      got = ReadRaw(*h);
    }
    const char* differs = nullptr;
    if (got.servers.http != want.servers.http) differs = "http";
    else if (got.servers.https != want.servers.https) differs = "https";
    else if (got.ignore != want.ignore) differs = "ignore-hosts";
    else if (got.autoconfig_url != want.autoconfig_url) differs = "autoconfig-url";
    else if (got.mode != want.mode) differs = "mode";
    if (differs)
      return Fail(Errorf("写入 {} 后读回的值不一致，桌面设置没有保存下来", differs));
    return base::Ok();
  }

  std::string_view BypassList() const override { return kGnomeBypassList; }

  Status Notify() override {
    // GSettings tells every reader by itself; only make sure the writes left.
    g_settings_sync();
    return base::Ok();
  }

 private:
  struct Handles {
    BackendPtr backend;  // null: the default backend
    SettingsPtr root, http, https;
  };

  Result<Handles> Open(BackendPtr backend) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    auto missing = [&] {
      return Errorf("系统没有 GSettings 架构 {}，无法读写桌面代理设置", schema_);
    };
    if (source == nullptr) return Fail(missing());
    SchemaPtr root(g_settings_schema_source_lookup(source, schema_.c_str(), TRUE));
    SchemaPtr http(g_settings_schema_source_lookup(source, (schema_ + ".http").c_str(), TRUE));
    SchemaPtr https(g_settings_schema_source_lookup(source, (schema_ + ".https").c_str(), TRUE));
    // g_settings_new aborts the process on an unknown schema or key, so every
    // schema and key is checked before any object is made.
    if (!root || !http || !https) return Fail(missing());
    for (const char* key : {"mode", "autoconfig-url", "ignore-hosts"})
      if (!g_settings_schema_has_key(root.get(), key)) return Fail(missing());
    for (GSettingsSchema* child : {http.get(), https.get()})
      for (const char* key : {"host", "port"})
        if (!g_settings_schema_has_key(child, key)) return Fail(missing());
    Handles h;
    h.backend = std::move(backend);
    h.root.reset(g_settings_new_full(root.get(), h.backend.get(), nullptr));
    h.http.reset(g_settings_new_full(http.get(), h.backend.get(), nullptr));
    h.https.reset(g_settings_new_full(https.get(), h.backend.get(), nullptr));
    return h;
  }

  static std::string ReadString(GSettings* s, const char* key) {
    gchar* v = g_settings_get_string(s, key);
    std::string out = v ? v : "";
    g_free(v);
    return out;
  }

  static Endpoint ReadEndpoint(GSettings* s) {
    return Endpoint{ReadString(s, "host"), g_settings_get_int(s, "port")};
  }

  static Status WriteEndpoint(GSettings* s, const char* name, const Endpoint& e) {
    if (!g_settings_set_string(s, "host", e.host.c_str()))
      return Fail(Errorf("写入 {}.host 失败: 该项不可写", name));
    if (!g_settings_set_int(s, "port", e.port))
      return Fail(Errorf("写入 {}.port 失败: 该项不可写", name));
    return base::Ok();
  }

  static Raw ReadRaw(const Handles& h) {
    Raw raw;
    raw.mode = ReadString(h.root.get(), "mode");
    raw.autoconfig_url = ReadString(h.root.get(), "autoconfig-url");
    raw.servers.http = ReadEndpoint(h.http.get());
    raw.servers.https = ReadEndpoint(h.https.get());
    gchar** hosts = g_settings_get_strv(h.root.get(), "ignore-hosts");
    for (gchar** p = hosts; p && *p; ++p) raw.ignore.emplace_back(*p);
    g_strfreev(hosts);
    return raw;
  }

  std::string schema_;
};

}  // namespace

std::unique_ptr<ProxySettingsStore> NewSystemProxySettingsStore(
    const ProxySettingsLocation& location) {
  return std::make_unique<GSettingsStore>(location.gsettings_schema);
}

}  // namespace velquora::platform
