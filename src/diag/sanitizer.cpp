#include "diag/sanitizer.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/regex.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/net_address.h"

namespace velquora::diag {
namespace {

using Iter = std::string_view::const_iterator;
using Match = boost::match_results<Iter>;

// "^" is the start of the text only, as in the patterns' original syntax.
constexpr auto kSyntax = boost::regex::perl | boost::regex::no_mod_m;

const boost::regex& BearerRe() {
  static const boost::regex re(R"((?i)\bBearer\s+[A-Za-z0-9._\-+/=]{8,})", kSyntax);
  return re;
}

// A credential named token, secret, password, auth or key, as a query or
// form field (token=...), a header or YAML field (secret: ...) or a JSON
// member ("password":"..."). The separator before the name and the name
// with its quotes and "=" or ":" stay; the value goes.
const boost::regex& NamedCredentialRe() {
  static const boost::regex re(
      R"re((?i)(^|[?&\s:,{"'])((?:token|secret|password|auth|key)["']?\s*[=:]\s*["']?)[^&\s"',}]+)re",
      kSyntax);
  return re;
}

// The look-behind only starts a match where a run of address characters
// starts (a later start in the same run never finds more), which keeps the
// search linear on long runs without an "@".
const boost::regex& EmailRe() {
  static const boost::regex re(R"((?<![A-Za-z0-9._%+\-])[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})", kSyntax);
  return re;
}

const boost::regex& URLRe() {
  static const boost::regex re(R"re(\b(https?)://([A-Za-z0-9.\-]+(?::\d+)?)(/[^\s"'<>,)]*)?)re",
                               kSyntax);
  return re;
}

const boost::regex& LongHexRe() {
  static const boost::regex re(R"(\b[0-9a-fA-F]{24,}\b)", kSyntax);
  return re;
}

const boost::regex& HostRe() {
  static const boost::regex re(
      R"(\b(?:[A-Za-z0-9](?:[A-Za-z0-9\-]{0,61}[A-Za-z0-9])?\.)+[A-Za-z]{2,63}\b)", kSyntax);
  return re;
}

const boost::regex& IPv4Re() {
  static const boost::regex re(R"(\b(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})\b)", kSyntax);
  return re;
}

const boost::regex& DottedQuadRe() {
  static const boost::regex re(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})", kSyntax);
  return re;
}

// An IPv6 candidate: two to seven groups with their colons, an optional last
// group or IPv4 tail, an optional zone. It must not start inside a word or a
// dotted number, nor end inside a word or before another colon; whether it is
// an address at all is decided by parsing (so a clock time such as 12:34:56,
// or a MAC address, stays as it is). Every piece has a bounded length, so
// the search stays linear on long lines.
const boost::regex& IPv6Re() {
  static const boost::regex re(
      R"((?<![\w.])(?:[0-9A-Fa-f]{0,4}:){2,7}(?:\d{1,3}(?:\.\d{1,3}){3}|[0-9A-Fa-f]{1,4})?(?:%[\w\-]+)?(?![\w:]))",
      kSyntax);
  return re;
}

// Replaces every match of re in text by what fn returns for it.
template <typename Fn>
std::string ReplaceEach(std::string_view text, const boost::regex& re, Fn&& fn) {
  std::string out;
  out.reserve(text.size());
  Iter last = text.begin();
  boost::regex_iterator<Iter> it(text.begin(), text.end(), re), end;
  for (; it != end; ++it) {
    const Match& m = *it;
    out.append(last, m[0].first);
    out += fn(m);
    last = m[0].second;
  }
  out.append(last, text.end());
  return out;
}

std::string_view View(const boost::sub_match<Iter>& s) {
  if (!s.matched) return {};
  return std::string_view(&*s.first, static_cast<size_t>(s.second - s.first));
}

// The six public names kept with all their sub-domains.
// The longest piece searched as a whole. Host names and e-mail addresses
// are at most 254 bytes; this leaves room for a web address with its path
// while keeping the searches' worst case small.
constexpr size_t kMaxPiece = 512;

// What replaces a text the regular-expression engine refused to finish.
constexpr std::string_view kUnreadable = "<凭据>";

bool IsPieceEnd(char c) {
  return base::IsASCIISpace(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == ',' ||
         c == ')';
}

// Bytes that a host name, an e-mail address or an IP address (with port
// and zone) may contain.
bool IsAddressByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == '%' || c == '+' || c == '@' || c == ':';
}

constexpr std::array<std::string_view, 6> kKeptNames = {
    "localhost", "gstatic.com", "github.com", "githubusercontent.com", "microsoft.com", "windows.com",
};

constexpr std::array<std::string_view, 24> kFileExtensions = {
    "exe", "dll", "sys", "so",  "log",  "txt",    "json", "yaml", "yml", "db",   "mmdb", "metadb",
    "dat", "tmp", "ico", "png", "zip",  "gz",     "bak",  "conf", "ini", "cfg",  "lock", "pid",
};

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool HasLetter(std::string_view s) {
  for (char c : s)
    if (c >= 'a' && c <= 'z') return true;
  return false;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A canonical text of an IPv6 address, so that every spelling of one
// address ("2001:DB8::1", "2001:db8:0::1") gets the same placeholder.
std::string CanonicalV6(const base::IPAddress& ip) {
  std::string out;
  for (size_t i = 0; i < ip.bytes.size(); i += 2) {
    if (i) out += ':';
    out += fmt::format("{:x}", (ip.bytes[i] << 8) | ip.bytes[i + 1]);
  }
  return out;
}

std::optional<base::IPAddress> ParseV6(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  return base::ParseIP(text);
}

bool KeepV6(const base::IPAddress& ip) {
  const auto& b = ip.bytes;
  if (ip.Is4()) {
    auto v4 = ip.V4();
    return isLocalIP(fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]));
  }
  bool zero_head = true;
  for (size_t i = 0; i < 15; ++i) zero_head = zero_head && b[i] == 0;
  if (zero_head && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;    // fe80::/10
  if ((b[0] & 0xfe) == 0xfc) return true;                    // fc00::/7
  return false;
}

}  // namespace

std::string Sanitizer::placeholder(std::string_view kind, std::string_view value) {
  std::string key(kind);
  key += '\0';
  key += base::ToLowerASCII(value);
  std::lock_guard lock(mu_);
  if (auto it = seen_.find(key); it != seen_.end()) return it->second;
  int n = ++counters_[std::string(kind)];
  std::string ph = fmt::format("<{}{}>", kind, n);
  seen_.emplace(std::move(key), ph);
  return ph;
}

std::string Sanitizer::Text(std::string_view text) {
  if (text.empty()) return {};
  std::string s;
  try {
    s = credentials(text);
  } catch (const std::exception&) {
    // The engine gave up on this text (it bounds its own memory); nothing of
    // it may go out unsanitized.
    return std::string(kUnreadable);
  }
  // Nothing after the credentials spans white space, a quote, an angle
  // bracket, a comma or a closing parenthesis, so the text is sanitized one
  // piece between those at a time: that keeps every search short.
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && !IsPieceEnd(s[i])) continue;
    out += piece(std::string_view(s).substr(start, i - start));
    if (i < s.size()) out += s[i];
    start = i + 1;
  }
  return out;
}

// Each step first checks for what every match must contain, so that the
// common line without a credential or an address costs a few scans instead
// of a regular-expression search per step.
std::string Sanitizer::credentials(std::string_view text) {
  std::string lower = base::ToLowerASCII(text);
  std::string s(text);
  if (Contains(lower, "bearer")) {
    s = ReplaceEach(s, BearerRe(), [](const Match&) {
      return fmt::format("Bearer {}", kCredentialPlaceholder);
    });
  }
  bool named = false;
  for (std::string_view name : {"token", "secret", "password", "auth", "key"})
    named = named || Contains(lower, name);
  if (!named) return s;
  return ReplaceEach(s, NamedCredentialRe(), [](const Match& m) {
    return fmt::format("{}{}{}", View(m[1]), View(m[2]), kCredentialPlaceholder);
  });
}

std::string Sanitizer::piece(std::string_view p) {
  if (p.size() <= kMaxPiece) return addresses(p);
  // Longer than any real web address: split it further at every byte that
  // no host, e-mail or IP address contains (a web address then loses only
  // its "/<路径>" form; its host is still replaced as a host name).
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && IsAddressByte(p[i])) continue;
    std::string_view run = p.substr(start, i - start);
    // A run of address characters this long is no host name or address;
    // it is most likely an encoded secret.
    out += run.size() <= kMaxPiece ? addresses(run) : std::string(kCredentialPlaceholder);
    if (i < p.size()) out += p[i];
    start = i + 1;
  }
  return out;
}

std::string Sanitizer::addresses(std::string_view p) {
  if (p.empty()) return {};
  try {
    return addressSteps(p);
  } catch (const std::exception&) {
    return std::string(kUnreadable);
  }
}

std::string Sanitizer::addressSteps(std::string_view text) {
  auto email = [](const Match&) { return std::string(kEmailPlaceholder); };
  auto credential = [](const Match&) { return std::string(kCredentialPlaceholder); };
  auto web = [this](const Match& m) {
    std::string_view hostport = View(m[2]);
    if (keepHost(hostport)) return std::string(View(m[0]));
    std::string_view host = hostport;
    std::string_view port;
    if (size_t colon = hostport.find(':'); colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon);
    }
    std::string out = fmt::format("{}://{}{}", View(m[1]), placeholder(kKindHost, host), port);
    if (m[3].matched && View(m[3]) != "/") out += kPathPlaceholder;
    return out;
  };
  auto host = [this](const Match& m) {
    std::string_view h = View(m[0]);
    if (keepHost(h) || looksLikeFileName(h)) return std::string(h);
    return placeholder(kKindHost, h);
  };
  auto ipv4 = [this](const Match& m) {
    std::string_view ip = View(m[0]);
    if (isLocalIP(ip)) return std::string(ip);
    return placeholder(kKindIP, ip);
  };
  auto ipv6 = [this](const Match& m) {
    std::string_view cand = View(m[0]);
    // "name:2001:db8::1" starts the candidate at the colon after the name.
    std::string_view lead;
    if (cand.size() > 1 && cand[0] == ':' && cand[1] != ':') {
      lead = cand.substr(0, 1);
      cand.remove_prefix(1);
    }
    std::string_view addr = cand;
    std::string_view zone;
    if (size_t pct = cand.find('%'); pct != std::string_view::npos) {
      addr = cand.substr(0, pct);
      zone = cand.substr(pct);
    }
    auto ip = ParseV6(addr);
    if (!ip || KeepV6(*ip)) return std::string(View(m[0]));
    return fmt::format("{}{}{}", lead, placeholder(kKindIP, CanonicalV6(*ip)), zone);
  };

  std::string s(text);
  if (Contains(s, "@")) s = ReplaceEach(s, EmailRe(), email);
  if (Contains(s, "://")) s = ReplaceEach(s, URLRe(), web);
  if (s.size() >= 24) s = ReplaceEach(s, LongHexRe(), credential);
  if (Contains(s, ".")) s = ReplaceEach(s, HostRe(), host);
  if (Contains(s, ".")) s = ReplaceEach(s, IPv4Re(), ipv4);
  if (std::count(s.begin(), s.end(), ':') >= 2) s = ReplaceEach(s, IPv6Re(), ipv6);
  return s;
}

std::vector<std::string> Sanitizer::Lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(Text(l));
  return out;
}

std::map<std::string, int> Sanitizer::Mapping() const {
  std::lock_guard lock(mu_);
  return counters_;
}

bool keepHost(std::string_view host) {
  std::string h = base::ToLowerASCII(stripPort(host));
  if (h == "localhost") return true;
  if (!HasLetter(h) && boost::regex_search(h, DottedQuadRe())) return true;
  for (std::string_view name : kKeptNames) {
    if (h == name) return true;
    if (h.size() > name.size() && EndsWith(h, name) && h[h.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

bool looksLikeFileName(std::string_view text) {
  size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == text.size()) return false;
  std::string ext = base::ToLowerASCII(text.substr(dot + 1));
  for (std::string_view e : kFileExtensions)
    if (ext == e) return true;
  return false;
}

std::string_view stripPort(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon < 1) return text;
  if (colon + 1 < text.size() && text[colon + 1] >= '0' && text[colon + 1] <= '9')
    return text.substr(0, colon);
  return text;
}

bool isLocalIP(std::string_view text) {
  std::array<long, 4> n{};
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return false;
    // Anything longer than three digits is above 255 either way.
    std::string_view digits = text.substr(start, std::min<size_t>(pos - start, 4));
    std::from_chars(digits.data(), digits.data() + digits.size(), n[i]);
  }
  if (pos != text.size()) return false;
  for (long v : n)
    if (v > 255) return true;
  if (n[0] == 10 || n[0] == 127 || n[0] == 0) return true;
  if (n[0] == 172 && n[1] >= 16 && n[1] <= 31) return true;
  if (n[0] == 192 && n[1] == 168) return true;
  if (n[0] == 169 && n[1] == 254) return true;
  if (n[0] == 198 && n[1] == 18) return true;
  return false;
}

bool isLocalIPv6(std::string_view text) {
  auto ip = ParseV6(text);
  return ip && KeepV6(*ip);
}

}  // namespace velquora::diag
