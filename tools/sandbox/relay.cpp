/*
 * Accepts client connections on its Listener and tunnels each one to a target, after a SOCKS5 or
 * HTTP CONNECT handshake or straight to a fixed host. Serve() runs on the connection's own thread
 * and picks the path; each path that succeeds goes through DialFrom() with the relay's exit
 * address and then Carry(), which copies bytes until the tunnel ends. Stop() ends the waits
 * through the listener's stop descriptor.
 */
#include "sandbox/relay.h"

#include <arpa/inet.h>

#include <array>
#include <string_view>

#include "base/socks5.h"
#include "base/trim.h"
#include "crypto/crypto.h"

namespace velquora::sandbox {

namespace {

using namespace base::socks5;

constexpr int kHandshakeMs = 30000;
// Checked before each read of up to 2048 bytes, so a head can reach 10240 bytes before an
// unfinished one is dropped.
constexpr size_t kMaxConnectHead = 8192;

void SocksReply(int fd, uint8_t code) {
  const uint8_t reply[10] = {kVersion, code, 0, kAtypIPv4, 0, 0, 0, 0, 0, 0};
  WriteAll(fd, reply, sizeof reply);
}

}  // namespace

base::Result<std::unique_ptr<Relay>> Relay::Start(RelayOptions options) {
  std::unique_ptr<Relay> r(new Relay(std::move(options)));
  Relay* self = r.get();
  auto l = Listener::Start(r->options_.address, r->options_.port,
                           [self](Fd conn, const std::string&) { self->Serve(std::move(conn)); });
  if (!l) return base::Fail(l.error());
  // Connections can arrive before listener_ is set, so the notification must come after this
  // assignment. The callback's raw pointer stays valid because the object sits behind a unique_ptr
  // and the destructor joins the threads first.
  r->listener_ = std::move(*l);
  r->stored_.Notify();
  return r;
}

Relay::~Relay() { Stop(); }

void Relay::Stop() {
  if (listener_) listener_->Stop();
}

void Relay::Serve(Fd conn) {
  switch (options_.kind) {
    case RelayKind::Socks5:
      ServeSocks5(std::move(conn));
      break;
    case RelayKind::HTTPConnect:
      ServeHTTPConnect(std::move(conn));
      break;
    case RelayKind::Forward:
      if (auto target = DialFrom(options_.exit_address, options_.forward_host, options_.forward_port)) {
        Carry(conn.get(), target->get());
      }
      break;
  }
}

void Relay::Carry(int client, int target) {
  // Counted in locals first, so on_traffic gets this connection's bytes alone while up_ and down_
  // keep running totals. Both are updated once, after the tunnel has ended.
  std::atomic<uint64_t> up{0}, down{0};
  Pipe(client, target, listener().stop_fd(), up, down);
  up_ += up.load();
  down_ += down.load();
  if (options_.on_traffic) options_.on_traffic(up.load(), down.load());
}

void Relay::ServeSocks5(Fd conn) {
  int fd = conn.get();
  int stop = listener().stop_fd();
  uint8_t head[2];
  if (!ReadFull(fd, stop, head, 2, kHandshakeMs) || head[0] != kVersion) return;
  std::array<uint8_t, 255> methods{};
  if (!ReadFull(fd, stop, methods.data(), head[1], kHandshakeMs)) return;
  // Setting either the user or the password turns authentication on, and then a client that offers
  // only the no-password method is rejected.
  bool need_auth = !options_.user.empty() || !options_.password.empty();
  uint8_t want = need_auth ? kMethodUserPass : kMethodNone;
  bool offered = false;
  for (int i = 0; i < head[1]; ++i) offered = offered || methods[i] == want;
  const uint8_t choice[2] = {kVersion, offered ? want : kMethodRejected};
  if (!WriteAll(fd, choice, 2) || !offered) return;

  if (need_auth) {
    uint8_t ver_len[2];
    if (!ReadFull(fd, stop, ver_len, 2, kHandshakeMs) || ver_len[0] != kUserPassVersion) return;
    std::string user(ver_len[1], '\0');
    uint8_t plen = 0;
    if (!ReadFull(fd, stop, user.data(), user.size(), kHandshakeMs) ||
        !ReadFull(fd, stop, &plen, 1, kHandshakeMs)) {
      return;
    }
    std::string pass(plen, '\0');
    if (!ReadFull(fd, stop, pass.data(), pass.size(), kHandshakeMs)) return;
    bool ok = user == options_.user && pass == options_.password;
    const uint8_t status[2] = {kUserPassVersion, ok ? kUserPassSucceeded : kUserPassFailed};
    if (!WriteAll(fd, status, 2) || !ok) return;
  }

  uint8_t req[4];
  if (!ReadFull(fd, stop, req, 4, kHandshakeMs) || req[0] != kVersion) return;
  std::string host;
  if (req[3] == kAtypIPv4) {
    uint8_t a[4];
    if (!ReadFull(fd, stop, a, 4, kHandshakeMs)) return;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, a, text, sizeof text);
    host = text;
  } else if (req[3] == kAtypDomain) {
    uint8_t len = 0;
    if (!ReadFull(fd, stop, &len, 1, kHandshakeMs)) return;
    host.resize(len);
    if (!ReadFull(fd, stop, host.data(), len, kHandshakeMs)) return;
  } else {
    // Outgoing connections leave from an IPv4 loopback address, so an IPv6
    // destination cannot be reached from it.
    SocksReply(fd, kReplyAddressNotSupported);
    return;
  }
  uint8_t port_bytes[2];
  if (!ReadFull(fd, stop, port_bytes, 2, kHandshakeMs)) return;
  // The command is checked only after address and port are read, so the whole request is consumed
  // before the refusal.
  if (req[1] != kCmdConnect) {
    SocksReply(fd, kReplyCommandNotSupported);
    return;
  }
  // The port comes high byte first: bytes 1 and 187 give 1 * 256 + 187 = 443.
  uint16_t port = static_cast<uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
  auto target = DialFrom(options_.exit_address, host, port);
  if (!target) {
    SocksReply(fd, kReplyHostUnreachable);
    return;
  }
  SocksReply(fd, kReplySucceeded);
  Carry(fd, target->get());
}

void Relay::ServeHTTPConnect(Fd conn) {
  int fd = conn.get();
  int stop = listener().stop_fd();
  std::string head;
  size_t end = std::string::npos;
  char buf[2048];
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxConnectHead || !WaitReadable(fd, stop, kHandshakeMs)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  auto answer = [fd](std::string_view status, std::string_view extra = "") {
    std::string r = "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(extra) +
                    "Content-Length: 0\r\nConnection: close\r\n\r\n";
    WriteAll(fd, r.data(), r.size());
  };
  std::string_view request_line = std::string_view(head).substr(0, head.find("\r\n"));
  // For "CONNECT a:443 HTTP/1.1" the spaces are at 7 and 13, so the authority is the 5 characters
  // from 8, "a:443". With fewer than two spaces sp2 is not past sp1.
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return answer("400 Bad Request");
  if (request_line.substr(0, sp1) != "CONNECT") return answer("405 Method Not Allowed");
  std::string authority(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t colon = authority.rfind(':');
  int port = colon == std::string::npos ? 0 : std::atoi(authority.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return answer("400 Bad Request");

  if (!options_.user.empty() || !options_.password.empty()) {
    std::string expected = crypto::Base64Encode(options_.user + ":" + options_.password);
    bool ok = false;
    size_t pos = 0;
    // Each CRLF found leads to the next header line. The one at end closes the last header, so the
    // loop stops there and the search for eol always succeeds. If the header is repeated, the last
    // one decides.
    while ((pos = head.find("\r\n", pos)) != std::string::npos && pos < end) {
      pos += 2;
      size_t eol = head.find("\r\n", pos);
      std::string_view line = std::string_view(head).substr(pos, eol - pos);
      size_t c = line.find(':');
      if (c == std::string_view::npos) continue;
      if (base::EqualFoldASCII(base::TrimSpace(line.substr(0, c)), "Proxy-Authorization")) {
        std::string_view given = base::TrimSpace(line.substr(c + 1));
        // The scheme is case-insensitive, the credentials are not.
        ok = given.size() > 6 && base::EqualFoldASCII(given.substr(0, 6), "basic ") &&
             base::TrimSpace(given.substr(6)) == expected;
      }
    }
    if (!ok) return answer("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"relay\"\r\n");
  }

  // Dialled before success is reported, so a failure can still be answered with 502; after the 200
  // the stream belongs to the tunnel.
  auto target = DialFrom(options_.exit_address, authority.substr(0, colon), static_cast<uint16_t>(port));
  if (!target) return answer("502 Bad Gateway");
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (!WriteAll(fd, kEstablished.data(), kEstablished.size())) return;
  // Bytes the client sent right after its request head belong to the tunnel.
  std::string early = head.substr(end + 4);
  // Pipe() reads from the socket and never sees these bytes, so they are forwarded and added to
  // up_ here, ahead of Carry() to keep their order.
  if (!early.empty()) {
    if (!WriteAll(target->get(), early.data(), early.size())) return;
    up_ += early.size();
  }
  Carry(fd, target->get());
}

}  // namespace velquora::sandbox
