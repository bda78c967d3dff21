#include "standin_core/inbound.h"

#include <system_error>
#include <thread>
#include <vector>

#include "base/socks5.h"
#include "standin_core/http_wire.h"
#include "standin_core/log_line.h"

namespace velquora::standin {

namespace socks5 = base::socks5;

namespace {

// A wire byte as the char the strings carry.
constexpr char Byte(uint8_t b) { return static_cast<char>(b); }

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr size_t kRelayBuffer = 32 * 1024;

// Takes the protocol as a number, so the cases depend on the order of the Proto enumerators.
std::string_view ProtoName(int proto) {
  switch (proto) {
    case 0: return "Socks5";
    case 1: return "HTTPConnect";
    default: return "HTTP";
  }
}

// "node[group]" style description of where a connection went.
std::string UsingText(const std::vector<std::string>& chains) {
  // Chains start with the node, so {"节点 A", "自动选择", "节点选择"} becomes "节点选择[节点 A]"; groups in
  // between are left out.
  if (chains.size() <= 1) return chains.empty() ? "" : chains.front();
  return fmt::format("{}[{}]", chains.back(), chains.front());
}

}  // namespace

// The callback holds `this`, so the object must outlive every running Handle.
MixedListener::MixedListener(Engine& engine, ConnTable& table, Listener listener)
    : engine_(engine),
      table_(table),
      server_(std::move(listener), [this](Socket client, Waker* waker) { Handle(std::move(client), waker); }) {}

MixedListener::~MixedListener() { Stop(); }

void MixedListener::Handle(Socket client, Waker* waker) {
  std::string peer = PeerAddress(client);
  char first = 0;
  auto got = ReadSome(client, &first, 1, IOCtl::For(waker, kHandshakeTimeout));
  if (!got || *got == 0) return;
  if (uint8_t(first) == socks5::kVersion) {
    HandleSocks(client, waker, peer);
  } else {
    HandleHTTP(client, first, waker, peer);
  }
}

void MixedListener::HandleSocks(Socket& client, Waker* waker, const std::string& peer) {
  IOCtl ctl = IOCtl::For(waker, kHandshakeTimeout);
  char n = 0;
  if (!ReadFull(client, &n, 1, ctl)) return;
  std::string methods(static_cast<uint8_t>(n), '\0');
  if (!methods.empty() && !ReadFull(client, methods.data(), methods.size(), ctl)) return;
  if (methods.find(Byte(socks5::kMethodNone)) == std::string::npos) {
    WriteAll(client, std::string{Byte(socks5::kVersion), Byte(socks5::kMethodRejected)}, ctl);
    return;
  }
  if (!WriteAll(client, std::string{Byte(socks5::kVersion), Byte(socks5::kMethodNone)}, ctl)) return;

  char head[4];
  if (!ReadFull(client, head, 4, ctl)) return;
  auto reply = [&](uint8_t code) {
    // An IPv4 bind address of zeros: nothing was bound.
    std::string r{Byte(socks5::kVersion), Byte(code), 0, Byte(socks5::kAtypIPv4)};
    r.append(6, '\0');
    WriteAll(client, r, ctl);
  };
  if (uint8_t(head[0]) != socks5::kVersion) return;
  std::string host;
  if (uint8_t(head[3]) == socks5::kAtypIPv4) {
    unsigned char a[4];
    if (!ReadFull(client, reinterpret_cast<char*>(a), 4, ctl)) return;
    host = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
  } else if (uint8_t(head[3]) == socks5::kAtypDomain) {
    char len = 0;
    if (!ReadFull(client, &len, 1, ctl)) return;
    host.assign(static_cast<uint8_t>(len), '\0');
    if (!host.empty() && !ReadFull(client, host.data(), host.size(), ctl)) return;
  } else if (uint8_t(head[3]) == socks5::kAtypIPv6) {
    unsigned char a[16];
    if (!ReadFull(client, reinterpret_cast<char*>(a), 16, ctl)) return;
    std::string text;
    for (int i = 0; i < 16; i += 2) text += fmt::format("{}{:x}", i ? ":" : "", (a[i] << 8) | a[i + 1]);
    host = text;
  } else {
    reply(socks5::kReplyAddressNotSupported);
    return;
  }
  unsigned char pb[2];
  if (!ReadFull(client, reinterpret_cast<char*>(pb), 2, ctl)) return;
  int port = (pb[0] << 8) | pb[1];
  if (uint8_t(head[1]) != socks5::kCmdConnect) {
    reply(socks5::kReplyCommandNotSupported);  // only CONNECT; UDP is not emulated
    return;
  }
  Serve(client, waker, peer, Proto::Socks5, host, port, "");
}

void MixedListener::HandleHTTP(Socket& client, char first, Waker* waker, const std::string& peer) {
  IOCtl ctl = IOCtl::For(waker, kHandshakeTimeout);
  auto rest = ReadHeaderBlock(client, 64 * 1024, ctl);
  if (!rest) return;
  std::string text = std::string(1, first) + *rest;
  auto bad = [&](std::string_view status) {
    WriteAll(client, fmt::format("HTTP/1.1 {}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", status), ctl);
  };
  auto head = ParseRequestHead(text);
  if (!head) return bad("400 Bad Request");

  if (head->method == "CONNECT") {
    auto hp = SplitHostPort(head->target);
    if (!hp || hp->first.empty() || hp->second == 0) return bad("400 Bad Request");
    Serve(client, waker, peer, Proto::Connect, hp->first, hp->second, "");
    return;
  }
  if (!head->target.starts_with("http://")) return bad("400 Bad Request");
  std::string_view rest_uri = std::string_view(head->target).substr(7);
  auto slash = rest_uri.find('/');
  std::string authority(rest_uri.substr(0, slash));
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest_uri.substr(slash));
  std::string host = authority;
  int port = 80;
  if (authority.starts_with("[") ? authority.find("]:") != std::string::npos
                                 : authority.find(':') != std::string::npos) {
    auto hp = SplitHostPort(authority);
    if (!hp) return bad("400 Bad Request");
    host = hp->first;
    port = hp->second;
  } else if (host.starts_with("[") && host.ends_with("]")) {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || port == 0) return bad("400 Bad Request");

  // One request per connection: the next request of a kept-alive client
  // may be for another host, so the origin is told to close after this one.
  std::string forward = fmt::format("{} {} {}\r\n", head->method, path, head->version);
  for (const auto& [k, v] : head->headers) {
    if (base::EqualFoldASCII(k, "Proxy-Connection") || base::EqualFoldASCII(k, "Proxy-Authorization") ||
        base::EqualFoldASCII(k, "Connection") || base::EqualFoldASCII(k, "Keep-Alive"))
      continue;
    forward += fmt::format("{}: {}\r\n", k, v);
  }
  forward += "Connection: close\r\n\r\n";
  Serve(client, waker, peer, Proto::HTTP, host, port, forward);
}

void MixedListener::Serve(Socket& client, Waker* waker, const std::string& peer, Proto proto,
                          const std::string& host, int port, const std::string& forward) {
  Engine::Route route = engine_.Resolve(host);
  std::string target = JoinHostPort(host, port);
  std::string match = route.rule.empty() ? std::string(engine_.mode() == "global" ? "GlobalMode" : "DirectMode")
                                         : fmt::format("{}({})", route.rule, route.rule_payload);
  IOCtl ctl = IOCtl::For(waker, kHandshakeTimeout);

  auto remote = DialVia(route.out, host, port, IOCtl::For(waker, kDialTimeout));
  if (!remote) {
    if (waker->Woken()) return;
    Log(Level::Warning, fmt::format("[TCP] dial {} (match {}) {} --> {} error: {}", route.chains.back(), match,
                                     peer, target, remote.error().text()));
    switch (proto) {
      case Proto::Socks5:
        WriteAll(client, std::string(base::Is(remote.error(), Rejected()) ? "\x05\x02" : "\x05\x05", 2) +
                             std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8), ctl);
        break;
      case Proto::Connect:
      case Proto::HTTP:
        WriteAll(client, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", ctl);
        break;
    }
    return;
  }

  ConnInfo info;
  info.type = std::string(ProtoName(static_cast<int>(proto)));
  if (auto hp = SplitHostPort(peer)) {
    info.source_ip = hp->first;
    info.source_port = hp->second;
  }
  info.host = host;
  info.port = port;
  info.chains = route.chains;
  info.rule = route.rule;
  info.rule_payload = route.rule_payload;
  auto tracked = table_.Add(std::move(info), waker);
  Log(Level::Info, fmt::format("[TCP] {} --> {} match {} using {}", peer, target, match, UsingText(route.chains)));

  bool ok = true;
  switch (proto) {
    case Proto::Socks5:
      ok = WriteAll(client, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10), ctl).has_value();
      break;
    case Proto::Connect:
      ok = WriteAll(client, "HTTP/1.1 200 Connection established\r\n\r\n", ctl).has_value();
      break;
    case Proto::HTTP:
      ok = WriteAll(*remote, forward, ctl).has_value();
      if (ok) tracked->AddUpload(static_cast<int64_t>(forward.size()));
      break;
  }
  if (ok) Relay(client, *remote, *waker, tracked.get());
  table_.Remove(tracked->id());
}

void Relay(const Socket& client, const Socket& remote, const Waker& waker, TrackedConn* counters) {
  // One thread per direction: each socket then has one reader and one
  // writer. An end of stream is passed on as a half-close; an error in
  // either direction ends both.
  auto stop = base::Context::WithCancel(waker.context());
  auto pump = [&](const Socket& from, const Socket& to, bool upload) {
    std::vector<char> buf(kRelayBuffer);
    for (;;) {
      auto n = from.conn().Read(*stop, buf.data(), buf.size());
      if (!n) break;
      if (*n == 0) {
        to.ShutdownWrite();
        return;
      }
      if (counters) upload ? counters->AddUpload(static_cast<int64_t>(*n)) : counters->AddDownload(static_cast<int64_t>(*n));
      if (!to.conn().Write(*stop, std::string_view(buf.data(), *n))) break;
    }
    stop->Cancel();
  };
  std::thread up;
  try {
    up = std::thread([&] { pump(client, remote, true); });
  } catch (const std::system_error&) {
    Log(Level::Warning, "relay: no thread for the upload direction, closing the connection");
    return;
  }
  pump(remote, client, false);
  up.join();
}

}  // namespace velquora::standin
