/*
 * Blocking TCP steps on top of the platform layer, each run under an IOCtl whose context joins a
 * Waker's cancellation with an optional deadline. Reads, writes, accepts and dials hand that
 * context down and, on failure, use Plain to tell a passed deadline and a wake-up from a network
 * error. ReadFull and ReadHeaderBlock loop over ReadSome and turn an early end of stream into an
 * error. The loopback flag is shared by the whole process; DialTCP consults it before any name
 * lookup, so it has to be set before the dials it should govern.
 */
#include "standin_core/sock.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "base/net_address.h"

namespace velquora::standin {

using base::Errorf;
using base::Fail;

namespace {

std::atomic<bool> g_loopback_only{true};

// The platform layer reports a finished context through its own wrapping;
// callers here tell a deadline from a wake-up by the two sentinels only.
base::Error Plain(const base::Error& err, const IOCtl& ctl) {
  // While the context is still live the failure came from the network itself, so it passes through
  // unchanged.
  if (ctl.ctx().Done()) {
    if (base::Is(err, base::DeadlineExceeded())) return IOTimeout();
    if (base::Is(err, base::Canceled())) return base::Canceled();
  }
  return err;
}

}  // namespace

bool Waker::SleepUntil(SteadyClock::time_point deadline) const {
  auto left = deadline - SteadyClock::now();
  // With the deadline already past there is no wait, but a wake-up that has happened is still
  // reported as true.
  if (left <= SteadyClock::duration::zero()) return ctx_->Done();
  return ctx_->Wait(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

IOCtl::IOCtl(const Waker* waker, std::optional<SteadyClock::time_point> deadline) {
  base::ContextPtr parent = waker ? waker->context() : base::Context::Background();
  if (!deadline) {
    ctx_ = parent;
    return;
  }
  auto left = std::chrono::duration_cast<base::Duration>(*deadline - SteadyClock::now());
  // The timeout hangs below the Waker's context, so whichever comes first ends the wait. A
  // deadline in the past gives a negative remainder, which is raised to zero.
  ctx_ = base::Context::WithTimeout(parent, std::max(left, base::Duration::zero()));
}

const base::Error& IOTimeout() {
  static const base::Error e = base::Error::Sentinel("i/o timeout");
  return e;
}

base::Result<size_t> ReadSome(const Socket& s, char* buf, size_t n, const IOCtl& ctl) {
  auto got = s.conn().Read(ctl.ctx(), buf, n);
  if (!got) return Fail(Plain(got.error(), ctl));
  return *got;
}

base::Status ReadFull(const Socket& s, char* buf, size_t n, const IOCtl& ctl) {
  size_t done = 0;
  // With n of 0 the loop does not run and the call succeeds without touching the socket.
  while (done < n) {
    auto got = ReadSome(s, buf + done, n - done, ctl);
    if (!got) return Fail(got.error());
    if (*got == 0) return Fail(base::Error("unexpected EOF"));
    done += *got;
  }
  return base::Ok();
}

base::Status WriteAll(const Socket& s, std::string_view data, const IOCtl& ctl) {
  if (auto st = s.conn().Write(ctl.ctx(), data); !st) return Fail(Plain(st.error(), ctl));
  return base::Ok();
}

base::Result<std::string> ReadHeaderBlock(const Socket& s, size_t limit, const IOCtl& ctl) {
  std::string out;
  char c;
  while (!out.ends_with("\r\n\r\n")) {
    // The size is tested before each read, so a block of exactly `limit` bytes passes: with limit
    // 4 a bare blank-line sequence is still accepted.
    if (out.size() >= limit) return Fail(base::Error("header block too large"));
    auto got = ReadSome(s, &c, 1, ctl);
    if (!got) return Fail(got.error());
    if (*got == 0) return Fail(base::Error("unexpected EOF"));
    out.push_back(c);
  }
  return out;
}

base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view hp) {
  std::string host;
  std::string_view port;
  if (hp.starts_with("[")) {
    auto close = hp.find(']');
    // For "[a:b]:80" the bracket closes at index 4, the host is the 3 characters from index 1 and
    // the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':')
      return Fail(Errorf("address {}: missing port", hp));
    host = std::string(hp.substr(1, close - 1));
    port = hp.substr(close + 2);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return Fail(Errorf("address {}: missing port", hp));
    host = std::string(hp.substr(0, colon));
    // An unbracketed "a:b:80" splits at the last colon and leaves "a:b", which is refused because
    // host and port cannot be told apart.
    if (host.find(':') != std::string::npos) return Fail(Errorf("address {}: too many colons", hp));
    port = hp.substr(colon + 1);
  }
  // Five digits at most keep the sum below 100000, so it cannot overflow an int before the range
  // check. Port 0 is accepted here; DialTCP refuses it, while Listen takes it as a request for a
  // free port.
  if (port.empty() || port.size() > 5) return Fail(Errorf("address {}: invalid port", hp));
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(Errorf("address {}: invalid port", hp));
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return Fail(Errorf("address {}: invalid port", hp));
  return std::pair{host, p};
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool IsIPLiteral(const std::string& host) { return base::ParseIP(host).has_value(); }

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  auto ip = base::ParseIP(host);
  if (!ip) return false;
  // The whole 127/8 block counts as loopback for IPv4; IPv6 has just the one address.
  if (ip->Is4()) return ip->V4()[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kLoopback6;
}

base::Result<Listener> Listen(const std::string& host_in, int port) {
  std::string host = host_in;
  if (host.empty() || host == "*") host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  std::string address = JoinHostPort(host, port);
  if (!IsIPLiteral(host)) return Fail(Errorf("listen tcp {}: not an IP address", address));
  auto l = platform::ListenTcp(address);
  if (!l) return Fail(l.error());
  return Listener(std::move(*l));
}

base::Result<Socket> Accept(const Listener& listener, const IOCtl& ctl) {
  auto c = listener.get().Accept(ctl.ctx());
  if (!c) return Fail(Plain(c.error(), ctl));
  return Socket(std::move(*c));
}

int LocalPort(const Listener& l) { return l.valid() ? l.get().Port() : 0; }
std::string LocalAddress(const Listener& l) { return l.valid() ? l.get().Address() : ""; }
std::string PeerAddress(const Socket& s) { return s.valid() ? s.conn().RemoteAddress() : ""; }

void SetLoopbackOnly(bool on) { g_loopback_only = on; }
bool LoopbackOnly() { return g_loopback_only; }

base::Result<Socket> DialTCP(const std::string& host, int port, const IOCtl& ctl) {
  std::string target = JoinHostPort(host, port);
  if (port <= 0 || port > 65535) return Fail(Errorf("dial tcp {}: invalid port", target));
  if (LoopbackOnly() && !IsLoopbackHost(host)) {
    // Keeps a stray public name or address in a test profile from leaving
    // the machine; name lookups would already be traffic.
    return Fail(Errorf("dial tcp {}: destination is not a loopback address", target));
  }
  std::vector<std::string> addrs;
  if (host == "localhost") {
    addrs.push_back("127.0.0.1");
  } else if (IsIPLiteral(host)) {
    addrs.push_back(host);
  } else {
    auto resolved = ResolveHost(host);
    if (!resolved) return Fail(Errorf("dial tcp {}: lookup {}: {}", target, host, resolved.error()));
    addrs = std::move(*resolved);
  }
  base::Error last = Errorf("dial tcp {}: no address", target);
  for (const auto& ip : addrs) {
    // With the flag on from the start, the check above has already limited the list to loopback.
    // This second look matters when the flag is turned on while the lookup blocks; if every
    // address is skipped, the "no address" error is returned.
    if (LoopbackOnly() && !IsLoopbackHost(ip)) continue;
    auto c = platform::DialTcp(ctl.ctx(), JoinHostPort(ip, port));
    if (c) return Socket(std::move(*c));
    // A finished context would end the remaining attempts too, so the loop stops here. A timeout
    // is given the target in its text, while a cancellation goes back as the bare sentinel.
    if (ctl.ctx().Done()) {
      base::Error plain = Plain(c.error(), ctl);
      if (base::Is(plain, IOTimeout())) return Fail(Errorf("dial tcp {}: {}", target, plain));
      return Fail(plain);
    }
    last = c.error();
  }
  return Fail(last);
}

}  // namespace velquora::standin
