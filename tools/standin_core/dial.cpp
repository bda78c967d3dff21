#include "standin_core/dial.h"

#include "base/net_address.h"
#include "base/socks5.h"

namespace velquora::standin {

using base::Errorf;
using base::Fail;
namespace socks5 = base::socks5;

namespace {

// A wire byte as the char the strings carry.
constexpr char Byte(uint8_t b) { return static_cast<char>(b); }

}  // namespace

// The function-local static is created once, on first use, so callers get a reference to the same
// error object each time.
const base::Error& Rejected() {
  static const base::Error e = base::Error::Sentinel("rejected by rule");
  return e;
}

// Encodes three bytes as four characters and pads a shorter tail. For "a" (0x61), v is 0x610000,
// the two indices are 24 and 16, and the result is "YQ==". The uint8_t casts stop bytes above 127
// from being sign-extended into the neighbouring bits.
std::string Base64(std::string_view data) {
  static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  if (i + 1 == data.size()) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

base::Status Socks5Connect(const Socket& s, const std::string& host, int port, const std::string& user,
                           const std::string& pass, const IOCtl& ctl) {
  bool with_auth = !user.empty();
  std::string greet = with_auth ? std::string{Byte(socks5::kVersion), 2, Byte(socks5::kMethodNone), Byte(socks5::kMethodUserPass)}
                                : std::string{Byte(socks5::kVersion), 1, Byte(socks5::kMethodNone)};
  if (auto st = WriteAll(s, greet, ctl); !st) return st;
  char reply[2];
  if (auto st = ReadFull(s, reply, 2, ctl); !st) return st;
  if (uint8_t(reply[0]) != socks5::kVersion) return Fail(base::Error("socks5: bad version in reply"));
  if (uint8_t(reply[1]) == socks5::kMethodUserPass) {
    if (!with_auth || user.size() > 255 || pass.size() > 255)
      return Fail(base::Error("socks5: server asks for a password"));
    std::string auth;
    auth += Byte(socks5::kUserPassVersion);
    auth += static_cast<char>(user.size());
    auth += user;
    auth += static_cast<char>(pass.size());
    auth += pass;
    if (auto st = WriteAll(s, auth, ctl); !st) return st;
    if (auto st = ReadFull(s, reply, 2, ctl); !st) return st;
    if (uint8_t(reply[1]) != socks5::kUserPassSucceeded) return Fail(base::Error("socks5: authentication failed"));
  } else if (uint8_t(reply[1]) != socks5::kMethodNone) {
    return Fail(base::Error("socks5: no acceptable authentication method"));
  }

  std::string req{Byte(socks5::kVersion), Byte(socks5::kCmdConnect), 0};
  auto ip = base::ParseIP(host);
  if (ip && host.find(':') == std::string::npos) {
    auto v4 = ip->V4();
    req += Byte(socks5::kAtypIPv4);
    req.append(reinterpret_cast<const char*>(v4.data()), 4);
  } else if (ip) {
    req += Byte(socks5::kAtypIPv6);
    req.append(reinterpret_cast<const char*>(ip->bytes.data()), 16);
  } else {
    if (host.size() > 255) return Fail(base::Error("socks5: host name too long"));
    req += Byte(socks5::kAtypDomain);
    req += static_cast<char>(host.size());
    req += host;
  }
  req += static_cast<char>((port >> 8) & 0xff);
  req += static_cast<char>(port & 0xff);
  if (auto st = WriteAll(s, req, ctl); !st) return st;

  char head[4];
  if (auto st = ReadFull(s, head, 4, ctl); !st) return st;
  if (uint8_t(head[1]) != socks5::kReplySucceeded) return Fail(Errorf("socks5: connect to {} failed with code {}", JoinHostPort(host, port), int(uint8_t(head[1]))));
  size_t rest = 2;
  if (uint8_t(head[3]) == socks5::kAtypIPv4) {
    rest += 4;
  } else if (uint8_t(head[3]) == socks5::kAtypIPv6) {
    rest += 16;
  } else if (uint8_t(head[3]) == socks5::kAtypDomain) {
    char len;
    if (auto st = ReadFull(s, &len, 1, ctl); !st) return st;
    rest += uint8_t(len);
  } else {
    return Fail(base::Error("socks5: bad address type in reply"));
  }
  char skip[300];
  return ReadFull(s, skip, rest, ctl);
}

base::Status HTTPConnect(const Socket& s, const std::string& host, int port, const std::string& user,
                         const std::string& pass, const IOCtl& ctl) {
  std::string target = JoinHostPort(host, port);
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (!user.empty()) req += "Proxy-Authorization: Basic " + Base64(user + ":" + pass) + "\r\n";
  req += "\r\n";
  if (auto st = WriteAll(s, req, ctl); !st) return st;
  auto head = ReadHeaderBlock(s, 16 * 1024, ctl);
  if (!head) return Fail(head.error());
  // "HTTP/1.1 200 Connection established"
  auto sp = head->find(' ');
  if (!head->starts_with("HTTP/1.") || sp == std::string::npos || head->compare(sp + 1, 3, "200") != 0) {
    std::string status = head->substr(0, head->find("\r\n"));
    return Fail(Errorf("http proxy: CONNECT {} answered {}", target, status));
  }
  return base::Ok();
}

base::Result<Socket> DialVia(const Outbound& out, const std::string& host, int port, const IOCtl& ctl) {
  // Upstream nodes would carry the traffic off the machine just the same.
  if (LoopbackOnly() && out.kind != Outbound::Kind::Reject && !IsLoopbackHost(host))
    return Fail(Errorf("dial {}: destination is not a loopback address", JoinHostPort(host, port)));
  switch (out.kind) {
    case Outbound::Kind::Direct:
      return DialTCP(host, port, ctl);
    case Outbound::Kind::Reject:
      return Fail(Rejected());
    case Outbound::Kind::Unsupported:
      return Fail(Errorf("{}: protocol {} is not supported by this core", out.name, out.type));
    case Outbound::Kind::Socks5:
    case Outbound::Kind::HTTP:
      break;
  }
  auto s = DialTCP(out.server, out.port, ctl);
  if (!s) return Fail(Errorf("{}: {}", out.name, s.error()));
  auto st = out.kind == Outbound::Kind::Socks5 ? Socks5Connect(*s, host, port, out.username, out.password, ctl)
                                                : HTTPConnect(*s, host, port, out.username, out.password, ctl);
  if (!st) return Fail(Errorf("{}: {}", out.name, st.error()));
  return std::move(*s);
}

}  // namespace velquora::standin
