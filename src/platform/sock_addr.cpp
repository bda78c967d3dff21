/*
 * Converts between "host:port" text and the binary socket address, in both directions; the host
 * must be a literal IP, since no name is looked up here.
 */
#include "platform/sock_addr.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/net_address.h"

namespace velquora::platform {

base::Result<SockAddr> ParseSockAddr(std::string_view address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  auto ip = base::ParseIP(hp->host);
  if (!ip) return base::Fail(base::Errorf("地址 {}: 主机不是 IP 地址", address));
  int port = -1;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  // from_chars stops quietly at the first non-digit, so "80x" is caught only by the end check;
  // "65536" fits an int and needs the range check, while port 0 passes.
  if (hp->port.empty() || ec != std::errc() || end != hp->port.data() + hp->port.size() ||
      port < 0 || port > 65535)
    return base::Fail(base::Errorf("地址 {}: 端口无效", address));
  SockAddr sa;
  if (ip->Is4() && hp->host.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa.ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    auto v4 = ip->V4();
    std::memcpy(&in->sin_addr, v4.data(), 4);
    sa.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in6->sin6_addr, ip->bytes.data(), 16);
    sa.len = sizeof(sockaddr_in6);
  }
  return sa;
}

std::string FormatSockAddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return base::JoinHostPort(buf, std::to_string(ntohs(in->sin_port)));
  }
  // Every family other than AF_INET is read as sockaddr_in6, so callers must pass one of these
  // two.
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return base::JoinHostPort(buf, std::to_string(ntohs(in6->sin6_port)));
}

}  // namespace velquora::platform
