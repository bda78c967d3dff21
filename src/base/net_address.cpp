/*
 * Splits and joins host-and-port texts and turns IP literals into 16 bytes, working on text alone
 * without any lookup. SplitHostPort cuts at the last colon and then checks that the brackets agree
 * with that cut; JoinHostPort is its counterpart. ParseIP chooses between ParseV4 and ParseV6 by
 * the presence of a colon, and ParseV6 calls ParseV4 for a dotted tail. Both routes end in the
 * same 16-byte form, which Is4 and V4 read.
 */
#include "base/net_address.h"

#include "base/ascii.h"
#include "base/trim.h"

#include <vector>

namespace velquora::base {

Result<HostPort> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("address {}: {}", hp, why));
  };
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket. "[::1]:80" has ']' at 4 and the colon at 5;
    // "[::1]:80:90" has a later last colon and reports too many colons.
    if (end + 1 != colon) {
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hp.substr(1, end - 1);
    if (hp.find('[', 1) != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  std::string_view port = hp.substr(colon + 1);
  if (hp.find(']', colon) != std::string_view::npos) return fail("unexpected ']' in address");
  // The port stays unchecked text: "host:" gives an empty port, and neither digits nor range are
  // tested here.
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Any colon triggers the brackets, so pass the bare host that SplitHostPort returns; "[::1]"
  // would gain a second pair.
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

// Looks for ten zero bytes followed by ff ff, the prefix ParseIP writes for IPv4. A default
// IPAddress, all zeros, is therefore not IPv4.
bool IPAddress::Is4() const {
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::array<uint8_t, 4> IPAddress::V4() const { return {bytes[12], bytes[13], bytes[14], bytes[15]}; }

namespace {

std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int v = 0;
    // Reading up to four digits is enough for the n > 3 test to reject the number, and it keeps v
    // at 9999 or below, so v cannot overflow.
    while (n < s.size() && IsDigit(s[n]) && n < 4) {
      v = v * 10 + (s[n] - '0');
      ++n;
    }
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> ParseV6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int ellipsis = -1;  // index (in bytes) where "::" was seen
  int i = 0;          // bytes written
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return out;
  }
  while (i < 16) {
    // A hex group, or an IPv4 tail in the last 4 bytes.
    size_t n = 0;
    int v = 0;
    while (n < s.size() && HexDigitValue(s[n]) >= 0) {
      v = v * 16 + HexDigitValue(s[n]);
      // Stopping here keeps v from overflowing on long input. Leading zeros slip past it, so
      // "00001" is caught by the n > 4 test further down.
      if (v > 0xffff) return std::nullopt;
      ++n;
    }
    if (n == 0) return std::nullopt;
    // The digits just scanned as hex are dropped: s has not been advanced, so ParseV4 reads the
    // same group again as decimal. Without "::" the tail must start at byte 12.
    if (n < s.size() && s[n] == '.') {
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      auto v4 = ParseV4(s);
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) out[i + k] = (*v4)[k];
      i += 4;
      s = {};
      break;
    }
    if (n > 4) return std::nullopt;
    out[i] = static_cast<uint8_t>(v >> 8);
    out[i + 1] = static_cast<uint8_t>(v);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    // s cannot be empty here, because a lone trailing colon was refused two lines up.
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    // Groups were written without a gap, so those after "::" must move to the end. For "1::2", i
    // is 4 and ellipsis 2, giving tail 2 and gap 12: bytes 2-3 move to 14-15 and bytes 2-13 become
    // zero.
    int tail = i - ellipsis;
    int gap = 16 - i;
    // Copying runs from the last byte down because source and target overlap when the tail is
    // longer than the gap; going upwards would overwrite bytes not yet moved.
    for (int k = tail - 1; k >= 0; --k) out[ellipsis + gap + k] = out[ellipsis + k];
    for (int k = ellipsis; k < ellipsis + gap; ++k) out[k] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

}  // namespace

std::optional<IPAddress> ParseIP(std::string_view text) {
  IPAddress ip;
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseV4(text);
    if (!v4) return std::nullopt;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    for (int k = 0; k < 4; ++k) ip.bytes[12 + k] = (*v4)[k];
    return ip;
  }
  auto v6 = ParseV6(text);
  if (!v6) return std::nullopt;
  ip.bytes = *v6;
  return ip;
}

}  // namespace velquora::base
