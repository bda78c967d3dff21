#include "dnsrelay/relay.h"

#include <charconv>
#include <optional>
#include <random>

#include "base/net_address.h"
#include "base/socks5.h"

namespace velquora::dnsrelay {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;
using platform::TCPConn;

namespace {

using namespace base::socks5;

std::optional<int> ParsePort(std::string_view s) {
  int p = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), p);
  if (s.empty() || s[0] == '-' || ec != std::errc() || end != s.data() + s.size() || p < 1 ||
      p > 65535)
    return std::nullopt;
  return p;
}

std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

uint8_t Byte(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

Status Authenticate(const base::Context& ctx, TCPConn& conn, const Config& cfg) {
  if (cfg.User.size() > 255 || cfg.Pass.size() > 255) return Fail(Error("中转的账号或密码过长"));
  std::string req;
  req += static_cast<char>(kUserPassVersion);
  req += static_cast<char>(cfg.User.size());
  req += cfg.User;
  req += static_cast<char>(cfg.Pass.size());
  req += cfg.Pass;
  if (auto st = conn.Write(ctx, req); !st) return Fail(Errorf("中转认证失败：{}", st.error()));
  auto resp = platform::ReadFull(ctx, conn, 2);
  if (!resp) return Fail(Errorf("中转没有回应认证：{}", resp.error()));
  if (Byte(*resp, 1) != kUserPassSucceeded) return Fail(Error("中转的账号或密码不正确"));
  return base::Ok();
}

Status ConnectRequest(const base::Context& ctx, TCPConn& conn, const Config& cfg) {
  auto hp = base::SplitHostPort(cfg.DNS);
  if (!hp) return Fail(Errorf("远程 DNS 地址无法解析：{}", cfg.DNS));
  auto ip = base::ParseIP(hp->host);
  if (!ip) return Fail(Errorf("远程 DNS 必须是 IP：{}", hp->host));
  auto port = ParsePort(hp->port);
  if (!port) return Fail(Errorf("远程 DNS 端口无效：{}", hp->port));

  std::string req = Bytes({kVersion, kCmdConnect, 0x00});
  if (ip->Is4()) {
    req += static_cast<char>(kAtypIPv4);
    for (uint8_t b : ip->V4()) req += static_cast<char>(b);
  } else {
    req += static_cast<char>(kAtypIPv6);
    for (uint8_t b : ip->bytes) req += static_cast<char>(b);
  }
  req += static_cast<char>(*port >> 8);
  req += static_cast<char>(*port & 0xFF);
  if (auto st = conn.Write(ctx, req); !st) return Fail(Errorf("中转转发请求失败：{}", st.error()));

  auto head = platform::ReadFull(ctx, conn, 4);
  if (!head) return Fail(Errorf("中转没有回应转发请求：{}", head.error()));
  if (Byte(*head, 1) != 0x00)
    return Fail(Errorf("中转拒绝连接远程 DNS（错误码 0x{:02X}）", Byte(*head, 1)));

  size_t skip = 0;
  switch (Byte(*head, 3)) {
    case kAtypIPv4:
      skip = 4 + 2;
      break;
    case kAtypIPv6:
      skip = 16 + 2;
      break;
    case kAtypDomain: {
      auto len = platform::ReadFull(ctx, conn, 1);
      if (!len) return Fail(Errorf("中转的回应不完整：{}", len.error()));
      skip = Byte(*len, 0) + 2;
      break;
    }
    default:
      return Fail(Errorf("中转返回了无法识别的地址类型 0x{:02X}", Byte(*head, 3)));
  }
  if (auto rest = platform::ReadFull(ctx, conn, skip); !rest)
    return Fail(Errorf("中转的回应不完整：{}", rest.error()));
  return base::Ok();
}

Status Handshake(const base::Context& ctx, TCPConn& conn, const Config& cfg) {
  std::string greeting = cfg.User.empty()
                             ? Bytes({kVersion, 0x01, kMethodNone})
                             : Bytes({kVersion, 0x02, kMethodNone, kMethodUserPass});
  if (auto st = conn.Write(ctx, greeting); !st) return Fail(Errorf("中转握手失败：{}", st.error()));
  auto resp = platform::ReadFull(ctx, conn, 2);
  if (!resp) return Fail(Errorf("中转没有回应握手：{}", resp.error()));
  if (Byte(*resp, 0) != kVersion)
    return Fail(Errorf("对端不是 SOCKS5 中转（版本 {}）", Byte(*resp, 0)));
  switch (Byte(*resp, 1)) {
    case kMethodNone:
      break;
    case kMethodUserPass:
      if (auto st = Authenticate(ctx, conn, cfg); !st) return st;
      break;
    case kMethodRejected:
      return Fail(Error("中转拒绝了我们支持的认证方式"));
    default:
      return Fail(Errorf("中转要求不支持的认证方式 0x{:02X}", Byte(*resp, 1)));
  }
  return ConnectRequest(ctx, conn, cfg);
}

uint16_t RandomQueryId() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(1, 65534)(gen));
}

}  // namespace

bool Config::Configured() const { return !Server.empty() && Port > 0 && !DNS.empty(); }

Status Config::Validate() const {
  if (!Configured()) return Fail(Error("dnsrelay: 没有配置 DNS 中转"));
  if (!base::ParseIP(Server)) return Fail(Errorf("dnsrelay: 中转地址必须是 IP，不能是域名: {}", Server));
  auto hp = base::SplitHostPort(DNS);
  if (!hp) return Fail(Errorf("dnsrelay: 远程 DNS 地址无法解析: {}", DNS));
  if (!base::ParseIP(hp->host)) return Fail(Errorf("dnsrelay: 远程 DNS 必须是 IP: {}", hp->host));
  if (!ParsePort(hp->port)) return Fail(Errorf("dnsrelay: 远程 DNS 端口无效: {}", hp->port));
  return base::Ok();
}

std::string Config::Addr() const { return base::JoinHostPort(Server, std::to_string(Port)); }

Result<std::unique_ptr<TCPConn>> Dial(const base::Context& ctx, const Config& cfg) {
  std::string addr = cfg.Addr();
  auto conn = platform::DialTCP(ctx, addr);
  if (!conn) return Fail(Errorf("连不上 DNS 中转 {}：{}", addr, conn.error()));
  // Every read and write below runs under ctx, so its deadline bounds them.
  if (auto st = Handshake(ctx, **conn, cfg); !st) {
    (*conn)->Close();
    return Fail(st.error());
  }
  return conn;
}

Status QueryA(const base::Context& ctx, TCPConn& conn, std::string_view name) {
  std::string_view n = name;
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  uint16_t id = RandomQueryId();
  std::string msg;
  msg += static_cast<char>(id >> 8);
  msg += static_cast<char>(id & 0xFF);
  msg += Bytes({0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  while (true) {
    size_t dot = n.find('.');
    std::string_view label = n.substr(0, dot);
    if (label.empty() || label.size() > 63) return Fail(Errorf("域名无效：{}", name));
    msg += static_cast<char>(label.size());
    msg += label;
    if (dot == std::string_view::npos) break;
    n.remove_prefix(dot + 1);
  }
  msg += Bytes({0x00, 0x00, 0x01, 0x00, 0x01});

  std::string frame;
  frame += static_cast<char>(msg.size() >> 8);
  frame += static_cast<char>(msg.size() & 0xFF);
  frame += msg;
  if (auto st = conn.Write(ctx, frame); !st) return Fail(Errorf("发送查询失败：{}", st.error()));

  auto len = platform::ReadFull(ctx, conn, 2);
  if (!len) return Fail(Errorf("没有收到回应：{}", len.error()));
  size_t size = (size_t{Byte(*len, 0)} << 8) | Byte(*len, 1);
  if (size < 12) return Fail(Error("回应长度异常"));
  auto resp = platform::ReadFull(ctx, conn, size);
  if (!resp) return Fail(Errorf("回应不完整：{}", resp.error()));

  const std::string& r = *resp;
  if (((uint16_t{Byte(r, 0)} << 8) | Byte(r, 1)) != id) return Fail(Error("回应与查询对不上"));
  if ((Byte(r, 2) & 0x80) == 0) return Fail(Error("收到的不是回应报文"));
  if (int rcode = Byte(r, 3) & 0x0F; rcode != 0) return Fail(Errorf("DNS 返回错误码 {}", rcode));
  if (Byte(r, 6) == 0 && Byte(r, 7) == 0) return Fail(Error("DNS 没有返回任何记录"));
  return base::Ok();
}

Result<base::Duration> Probe(const base::Context& ctx, const Config& cfg, base::Clock& clock) {
  if (auto st = cfg.Validate(); !st) return Fail(st.error());
  base::TimePoint start = clock.Now();
  auto conn = Dial(ctx, cfg);
  if (!conn) return Fail(conn.error());
  auto st = QueryA(ctx, **conn, kProbeName);
  (*conn)->Close();
  if (!st) return Fail(Errorf("中转可以连上，但远程 DNS 没有正常回应：{}", st.error()));
  return clock.Since(start);
}

}  // namespace velquora::dnsrelay
