/*
 * Starts a set of cooperating local services in one process, stops them again, and provides the
 * command line around them. Start follows the dependencies: pages, echo service, DNS and node
 * relays come up first because the profile is written from their addresses, the panel then
 * receives that profile, and the distribution file comes last because it names both panel
 * addresses. Page requests and node traffic reach the panel through the atomic live_panel_, which
 * is null until the panel runs and again once Stop clears it. Addresses are read from the running
 * pieces, so system-picked ports work too.
 */
#include "sandbox/sandbox.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <iostream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "buildinfo/buildinfo.h"
#include "crypto/crypto.h"
#include "base/trim.h"
#include "publish_endpoints/publish.h"

namespace velquora::sandbox {

namespace {

using nlohmann::json;
using httpserver::Response;

constexpr const char* kHost = "127.0.0.1";

// Nine bytes give 18 hex digits, which need no escaping in the profile or in a user:password pair.
std::string RandomSecret() {
  auto bytes = crypto::RandomBytes(9);
  return bytes ? crypto::HexEncode(*bytes) : "sandbox";
}

// The node relays: kind, offset from the port base, with credentials.
struct NodePlan {
  RelayKind kind;
  int offset;
  bool auth;
};
constexpr NodePlan kNodePlans[] = {
    {RelayKind::Socks5, 101, false},     {RelayKind::Socks5, 102, true},
    {RelayKind::Socks5, 103, false},     {RelayKind::Socks5, 104, true},
    {RelayKind::HTTPConnect, 105, false},
};
// Must differ from the offsets of the listeners, or the dead node would answer.
constexpr int kDeadNodeOffset = 109;

}  // namespace

// A base of 0 must stay 0 whatever the offset, since that asks the system for a port; adding the
// offset would request port 53 or 80 itself.
uint16_t Sandbox::Port(int offset) const {
  return options_.port_base == 0 ? 0 : static_cast<uint16_t>(options_.port_base + offset);
}

base::Result<std::unique_ptr<Sandbox>> Sandbox::Start(SandboxOptions options) {
  // 446 is the highest offset used, so the largest base allowed is 65089 and 65089 + 446 = 65535
  // still fits the 16 bits of Port's result.
  if (options.port_base < 0 || options.port_base > 65535 - 446) {
    return base::Fail(base::Errorf("sandbox: 端口基数 {} 超出范围", options.port_base));
  }
  // From here on an early return destroys sb, and its destructor stops whatever has already been
  // started.
  std::unique_ptr<Sandbox> sb(new Sandbox(std::move(options)));
  const SandboxOptions& o = sb->options_;
  auto tls = EnsureCertificates(o.state_dir);
  if (!tls) return base::Fail(tls.error());
  sb->tls_ = *tls;

  auto relay_setting = buildinfo::Relay();
  // User and password are resolved separately: the option wins, then the build's relay setting,
  // then empty. Giving only a user therefore pairs it with the build's password.
  sb->dns_relay_user_ = !o.dns_relay_user.empty() ? o.dns_relay_user
                        : relay_setting          ? relay_setting->User
                                                 : "";
  sb->dns_relay_password_ = !o.dns_relay_password.empty() ? o.dns_relay_password
                            : relay_setting              ? relay_setting->Pass
                                                         : "";
  // Pages come before the panel because the panel, the profile and the update notice need their
  // URL. Until live_panel_ is set, requests meant for the panel fall through to the redirect or
  // the 404.
  if (auto s = sb->StartPages(); !s) return base::Fail(s.error());
  auto echo = EchoService::Start({kHost, sb->Port(81)});
  if (!echo) return base::Fail(echo.error());
  sb->echo_ = std::move(*echo);
  auto dns = DNSResponder::Start(kHost, sb->Port(53));
  if (!dns) return base::Fail(dns.error());
  sb->dns_ = std::move(*dns);
  // The kind stays at its default, SOCKS5, and on_traffic stays unset, so DNS traffic does not
  // enter the panel's figures.
  RelayOptions dr;
  dr.port = sb->Port(90);
  dr.user = sb->dns_relay_user_;
  dr.password = sb->dns_relay_password_;
  auto dns_relay = Relay::Start(dr);
  if (!dns_relay) return base::Fail(dns_relay.error());
  sb->dns_relay_ = std::move(*dns_relay);
  if (auto s = sb->StartRelays(); !s) return base::Fail(s.error());
  // Needs nodes_ filled by StartRelays and the pages server running, and has to be ready before
  // the panel options are filled in below.
  sb->profile_ = sb->MakeProfile();

  PanelOptions po;
  po.port = sb->Port(444);
  po.cert_file = sb->tls_.cert_file.string();
  po.key_file = sb->tls_.key_file.string();
  po.pages_url = sb->PagesURL();
  po.state_file = o.state_file;
  po.profile = sb->profile_;
  po.announce = o.announce;
  auto panel = Panel::Start(po);
  if (!panel) return base::Fail(panel.error());
  sb->panel_ = std::move(*panel);
  // Publishes the panel to the page handler and the node traffic callbacks, which may already be
  // running on other threads.
  sb->live_panel_ = sb->panel_.get();
  RelayOptions second;
  second.kind = RelayKind::Forward;
  second.port = sb->Port(445);
  std::string panel_url = sb->panel_->URL();
  second.forward_port = static_cast<uint16_t>(std::atoi(panel_url.c_str() + panel_url.rfind(':') + 1));
  auto panel2 = Relay::Start(second);
  if (!panel2) return base::Fail(panel2.error());
  sb->panel2_ = std::move(*panel2);
  if (auto s = sb->StartSources(); !s) return base::Fail(s.error());
  return sb;
}

Sandbox::~Sandbox() { Stop(); }

// Also runs on a sandbox whose Start failed halfway, hence the null checks. live_panel_ is cleared
// before the panel stops, so relays that finish connections afterwards find null and drop their
// traffic report. The pieces are stopped but not destroyed here, so a pointer loaded just before
// still refers to an existing Panel.
void Sandbox::Stop() {
  for (auto& s : sources_) s->Stop();
  if (panel2_) panel2_->Stop();
  live_panel_ = nullptr;
  if (panel_) panel_->Stop();
  for (auto& r : relays_) r->Stop();
  if (dns_relay_) dns_relay_->Stop();
  if (dns_) dns_->Stop();
  if (echo_) echo_->Stop();
  if (pages_) pages_->Stop();
}

namespace {

// The installer files in the packages folder, by name: only these can be
// fetched, so a request names a file of that folder or nothing.
std::vector<std::string> PackageFiles(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  if (dir.empty()) return names;
  // With the error_code a missing folder gives an empty range instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      return base::IsAlnum(c) || c == '.' || c == '_' || c == '-' || c == '+' || c == '~';
    });
    // For example app_1.0.deb and app-setup.exe are listed, while "my app.deb" is dropped for its
    // space.
    bool wanted = plain && (name.ends_with(".deb") || name.ends_with("-setup.exe") || name == "SHA256SUMS");
    if (wanted && e.is_regular_file(ec)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Response DownloadPage(const std::filesystem::path& dir) {
  auto names = PackageFiles(dir);
  if (names.empty()) {
    return Response::Text(200, "这是沙盒：还没有安装包（运行 scripts/package --dev 生成）。\n");
  }
  // PackageFiles keeps only names of letters, digits and . _ - + ~: nothing
  // to escape in the page or the link.
  std::string html = "<!doctype html><meta charset=\"utf-8\"><title>下载 Velquora</title>"
                     "<h1>下载 Velquora</h1><p>沙盒里的开发安装包：</p><ul>";
  for (const auto& n : names) html += "<li><a href=\"/download/" + n + "\">" + n + "</a></li>";
  html += "</ul>";
  return Response::Text(200, std::move(html), "text/html; charset=utf-8");
}

Response DownloadFile(const std::filesystem::path& dir, std::string_view name) {
  auto names = PackageFiles(dir);
  // The folder is listed again for each request, so packages built while the sandbox runs are
  // found. A name such as ../x.deb can't match, because listed names contain no slash.
  if (std::find(names.begin(), names.end(), name) == names.end()) return Response::Text(404, "not found\n");
  std::ifstream f(dir / std::string(name), std::ios::binary);
  std::stringstream buf;
  buf << f.rdbuf();
  // Set when the file could not be opened, for instance because it was deleted after the listing.
  if (!f) return Response::Text(500, "read failed\n");
  Response r = Response::Text(200, buf.str(), "application/octet-stream");
  r.headers.Set("Content-Disposition", "attachment; filename=\"" + std::string(name) + "\"");
  return r;
}

}  // namespace

base::Status Sandbox::StartPages() {
  httpserver::Options so;
  so.address = kHost;
  so.port = Port(80);
  so.max_body_bytes = 64 << 10;
  auto server = httpserver::Server::Start(so, [this](const httpserver::Request& req) {
    // Answered ahead of the panel, so the connectivity check works before the panel is up.
    if (req.path == "/generate_204") return Response::Text(204, "");
    if (req.path == "/download") return DownloadPage(options_.packages_dir);
    if (req.path.starts_with("/download/")) {
      // Drops the ten characters of the prefix: /download/a.deb asks for a.deb.
      return DownloadFile(options_.packages_dir, req.path.substr(std::string_view("/download/").size()));
    }
    if (Panel* p = live_panel_.load()) {
      // An empty result means the path is not one of the panel's pages, and the handler goes on to
      // its own answers.
      if (auto page = p->ServePage(req)) return *page;
    }
    if (req.path == "/") return Response::Redirect(302, "/outbox");
    return Response::Text(404, "not found\n");
  });
  if (!server) return base::Fail(server.error());
  pages_ = std::move(*server);
  return base::Ok();
}

base::Status Sandbox::StartRelays() {
  int n = 2;
  for (const NodePlan& plan : kNodePlans) {
    RelayOptions ro;
    ro.kind = plan.kind;
    ro.port = Port(plan.offset);
    ro.exit_address = fmt::format("127.0.0.{}", n);
    if (plan.auth) {
      ro.user = fmt::format("node{}", n);
      ro.password = RandomSecret();
    }
    ro.on_traffic = [this](uint64_t up, uint64_t down) {
      // Called as connections end, possibly with no panel yet or after Stop has cleared the
      // pointer; those bytes are left out of the panel's figures.
      if (Panel* p = live_panel_.load()) p->AddTraffic(up, down);
    };
    auto relay = Relay::Start(ro);
    if (!relay) return base::Fail(relay.error());
    EchoIdentity id = IdentityFor(ro.exit_address);
    nodes_.push_back({fmt::format("{} {:02d}{}", id.chinese, n - 1,
                                  plan.kind == RelayKind::HTTPConnect ? " HTTP" : ""),
                      plan.kind == RelayKind::HTTPConnect ? "http" : "socks5", (*relay)->port(),
                      ro.exit_address, ro.user, ro.password});
    relays_.push_back(std::move(*relay));
    ++n;
  }
  // The dead node: a port that refuses connections. With system-picked
  // ports, one that was just free and is closed again.
  uint16_t dead = Port(kDeadNodeOffset);
  if (dead == 0) {
    auto probe = Listener::Start(kHost, 0, [](Fd, const std::string&) {});
    if (!probe) return base::Fail(probe.error());
    dead = (*probe)->port();
  }
  // The empty exit address is what marks this entry as dead for Summary.
  nodes_.push_back({"失效节点", "socks5", dead, "", "", ""});
  return base::Ok();
}

std::string Sandbox::MakeProfile() const {
  // A JSON string is also a valid YAML double-quoted scalar, so names and passwords with special
  // characters survive in the profile.
  auto quote = [](const std::string& s) { return json(s).dump(); };
  std::string out =
      "# Velquora 沙盒订阅：节点都是本机的中转，出口地址各不相同。\n"
      "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n"
      "proxies:\n";
  // Collects the quoted names, each with a leading comma: two nodes give , "a", "b". That fits
  // straight after the fixed first entry of the select group.
  std::string names;
  for (const NodeInfo& n : nodes_) {
    out += fmt::format("  - {{name: {}, type: {}, server: {}, port: {}", quote(n.name), n.type,
                       kHost, n.port);
    if (!n.user.empty()) {
      out += fmt::format(", username: {}, password: {}", quote(n.user), quote(n.password));
    }
    out += "}\n";
    names += ", " + quote(n.name);
  }
  out += "proxy-groups:\n";
  out += fmt::format("  - {{name: \"节点选择\", type: select, proxies: [\"自动选择\"{}]}}\n", names);
  // The url-test group has no fixed entry, so substr(2) removes the first comma and space. This
  // relies on nodes_ not being empty, as substr would throw on an empty string; StartRelays adds
  // at least the dead node.
  out += fmt::format(
      "  - {{name: \"自动选择\", type: url-test, url: {}, interval: 300, tolerance: 50, proxies: [{}]}}\n",
      quote(ConnectivityURL()), names.substr(2));
  // Everything goes through the chosen node, the sandbox's own loopback
  // services included: that is how the echo service sees the node's exit.
  out += "rules:\n  - MATCH,节点选择\n";
  return out;
}

std::string Sandbox::DistributionFile() const { return distribution_; }

base::Status Sandbox::StartSources() {
  // The library turns a braced list into an object only if each element is a pair starting with a
  // string. The two URLs under api are plain strings, so they become an array.
  json payload = {{"api", {PanelURL(), PanelURL2()}},
                  {"sub", {PanelURL2()}},
                  {"notice", "沙盒公告：这里的面板、节点和支付都在本机运行，不会产生真实费用。"},
                  {"update",
                   {{"version", std::string(buildinfo::Version)},
                    {"version_code", 1},
                    {"url", PagesURL() + "/download"},
                    {"force", false},
                    {"note", "沙盒里的版本记录"}}}};
  publish_endpoints::Options po;
  po.key_text = options_.key_text.empty() ? std::string(buildinfo::EndpointKey) : options_.key_text;
  po.fingerprint = std::string(buildinfo::SignFingerprint);
  // Whole seconds since the Unix epoch.
  po.issued_at = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  auto file = publish_endpoints::Publish(payload.dump(), po);
  if (!file) return base::Fail(file.error());
  // Stored before the sources start, because their handlers read it from server threads without a
  // lock; it must not change once they run.
  distribution_ = *file;
  for (size_t i = 0; i < 2; ++i) {
    httpserver::Options so;
    so.address = kHost;
    // The two sources use 443 and 446, as the panel's addresses take 444 and 445 between them.
    so.port = Port(i == 0 ? 443 : 446);
    so.cert_file = tls_.cert_file.string();
    so.key_file = tls_.key_file.string();
    so.max_body_bytes = 4096;
    // The index is captured by value because the handler outlives the loop that counts it. The
    // switch is read on each request, so SetSourceEnabled takes effect without a restart.
    auto server = httpserver::Server::Start(so, [this, i](const httpserver::Request& req) {
      if (!source_enabled_[i].load()) return Response::Text(404, "not found\n");
      if (req.path != "/oss/endpoints.json") return Response::Text(404, "not found\n");
      return Response::JSON(200, distribution_);
    });
    if (!server) return base::Fail(server.error());
    sources_.push_back(std::move(*server));
  }
  return base::Ok();
}

void Sandbox::SetSourceEnabled(size_t index, bool enabled) {
  // An index of 2 or more is ignored, as there are two switches.
  if (index < 2) source_enabled_[index] = enabled;
}

std::string Sandbox::PanelURL() const { return panel_->URL(); }
// The second address is a plain forwarder that does not handle TLS itself, so the https scheme is
// written here and the panel's own server completes the handshake.
std::string Sandbox::PanelURL2() const { return fmt::format("https://{}:{}", kHost, panel2_->port()); }
std::string Sandbox::PagesURL() const { return pages_->URL(); }
std::string Sandbox::ConnectivityURL() const { return PagesURL() + "/generate_204"; }

std::vector<std::string> Sandbox::EndpointSourceURLs() const {
  std::vector<std::string> out;
  for (const auto& s : sources_) out.push_back(s->URL() + "/oss/endpoints.json");
  return out;
}

// Needs a fully started sandbox, since it dereferences most of the pieces. The ports shown are the
// actual ones, and node credentials are left to the profile.
std::string Sandbox::Summary() const {
  std::string s = "Velquora 沙盒已启动（只监听 127.0.0.1）\n\n";
  s += fmt::format("  面板 API        {}  与  {}\n", PanelURL(), PanelURL2());
  s += fmt::format("  下发文件        {}\n", fmt::join(EndpointSourceURLs(), "  "));
  s += fmt::format("  CA 证书         {}\n", tls_.ca_file.string());
  s += fmt::format("  邮件（验证码）  {}/outbox ，也会打印在下面\n", PagesURL());
  s += fmt::format("  支付页面        {}/pay?trade_no=订单号（客户端下单后自动打开）\n", PagesURL());
  s += fmt::format("  连通性检查      {}\n", ConnectivityURL());
  s += fmt::format("  出口 IP 查询    {}/ip-country 等四种格式\n", echo_->URL());
  s += fmt::format("  DNS 中转        socks5://127.0.0.1:{} → DNS 127.0.0.1:{}\n", dns_relay_->port(),
                   dns_->port());
  s += "\n  节点\n";
  for (const NodeInfo& n : nodes_) {
    s += fmt::format("    {:<14} {}://127.0.0.1:{}{}\n", n.name, n.type, n.port,
                     n.exit_address.empty() ? "  （无人监听）" : "  出口 " + n.exit_address + " → " +
                                                                      IdentityFor(n.exit_address).ip);
  }
  s += "\n  演示账号（密码都是 " + std::string(kDemoPassword) + "）\n";
  for (const DemoAccount& a : DemoAccounts()) s += fmt::format("    {:<26} {}\n", a.email, a.what);
  s += "\n  礼品卡  SANDBOX-BALANCE（余额）  SANDBOX-PLAN（套餐）  SANDBOX-USED（已用过）\n";
  s += fmt::format("  故障开关  curl -d name=login500 -d on=1 {}/control/fault\n", PagesURL());
  s += "            （login500 / login-stall / login-later / no-userinfo；on=0 关闭）\n";
  return s;
}

int RunSandbox(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const std::function<void()>& wait) {
  SandboxOptions o;
  // The directory whose ca.pem sandbox builds of the client trust.
  o.state_dir = VQ_SANDBOX_DIR;
  o.packages_dir = VQ_PACKAGE_DIR;
  std::string key_file;
  // Parsing starts at index 0, so args must not include the program name.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option given last without its value matches no branch below and ends in the usage text
    // with status 2.
    bool has_value = i + 1 < args.size();
    if (a == "--port-base" && has_value) {
      const std::string& v = args[++i];
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      // The end check rejects 18x, and the empty check is needed because an empty string also
      // leaves end at the terminator. A value such as 65200 passes here but is refused by
      // Sandbox::Start, which gives status 1.
      if (v.empty() || *end != '\0' || n < 0 || n > 65535) {
        err << "端口基数无效: " << v << "\n";
        return 2;
      }
      o.port_base = static_cast<int>(n);
    } else if (a == "--state" && has_value) {
      o.state_file = args[++i];
    } else if (a == "--state-dir" && has_value) {
      o.state_dir = args[++i];
    } else if (a == "--key-file" && has_value) {
      key_file = args[++i];
    } else {
      err << "用法: velquora-sandbox [--port-base N] [--state 文件] [--state-dir 目录] [--key-file 路径]\n";
      return 2;
    }
  }
  if (!key_file.empty()) {
    std::ifstream f(key_file, std::ios::binary);
    std::stringstream buf;
    buf << f.rdbuf();
    if (!f) {
      err << "无法读取密钥文件 " << key_file << "\n";
      return 1;
    }
    // Trimming drops the line break that editors leave at the end of a file.
    o.key_text = std::string(base::TrimSpace(buf.str()));
  }
  // Keeps announced lines and the summary from mixing. Declared before sb, so it still exists
  // while the sandbox that calls announce is being destroyed.
  std::mutex out_mu;
  o.announce = [&](const std::string& line) {
    std::lock_guard lock(out_mu);
    out << line << std::endl;
  };
  auto sb = Sandbox::Start(o);
  if (!sb) {
    err << "沙盒启动失败: " << sb.error().text() << "\n";
    return 1;
  }
  {
    // Held for the summary only: keeping it through wait would block announced lines until the
    // program ends.
    std::lock_guard lock(out_mu);
    out << (*sb)->Summary() << std::endl;
  }
  wait();
  (*sb)->Stop();
  return 0;
}

}  // namespace velquora::sandbox
