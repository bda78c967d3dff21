#include "buildinfo/buildinfo.h"

#include <charconv>

#include "base/trim.h"

namespace velquora::buildinfo {

namespace {

// Keeps empty pieces, so n separators give n + 1 pieces: "h:80::" gives "h", "80", "" and "".
// ParseRelay depends on that count. The pieces are views into s and live only as long as its text.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t cut = s.find(sep);
    out.push_back(s.substr(0, cut));
    if (cut == std::string_view::npos) return out;
    s.remove_prefix(cut + 1);
  }
}

// A decimal port from 1 to 65535, digits only.
std::optional<int> ParsePort(std::string_view s) {
  // Five characters hold at most 99999, so the value fits an int before the range check.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit and still reports success, so
  // "80x" would pass as 80 without the check of the end.
  if (ec != std::errc() || end != s.data() + s.size() || s.front() == '-') return std::nullopt;
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::string> SplitClean(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (std::string_view piece : SplitAll(s, ',')) {
    piece = base::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

std::vector<std::string> Sources() { return SplitClean(kEndpointSources); }

std::vector<std::string> FallbackHosts() { return SplitClean(kFallbackSpec); }

bool Configured() { return !kEndpointKey.empty() && !Sources().empty(); }

std::optional<DNSRelayInfo> ParseRelay(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  size_t bar = text.find('|');
  if (bar == std::string_view::npos) return std::nullopt;

  DNSRelayInfo relay;
  relay.DNS = std::string(base::TrimSpace(text.substr(bar + 1)));
  auto pieces = SplitAll(base::TrimSpace(text.substr(0, bar)), ':');
  // Two pieces are server and port, four add user and password. A colon inside a password makes a
  // fifth piece, and the text is refused.
  if (pieces.size() != 2 && pieces.size() != 4) return std::nullopt;
  auto port = ParsePort(pieces[1]);
  if (!port) return std::nullopt;
  relay.Port = *port;
  if (pieces.size() == 4) {
    // Credentials are taken as they stand: a space may be part of a password.
    relay.User = std::string(pieces[2]);
    relay.Pass = std::string(pieces[3]);
  }
  relay.Server = std::string(pieces[0]);
  if (relay.Server.empty() || relay.DNS.empty()) return std::nullopt;
  return relay;
}

std::optional<DNSRelayInfo> Relay() { return ParseRelay(kRelaySpec); }

std::string_view SandboxOnly(std::string_view setting, bool deployment) {
  return deployment ? std::string_view() : base::TrimSpace(setting);
}

std::string_view TrustedCAFile() { return SandboxOnly(kTrustedCAFileSetting, kDeployment); }

std::string_view ProbeProviders() { return SandboxOnly(kProbeProvidersSetting, kDeployment); }

}  // namespace velquora::buildinfo
