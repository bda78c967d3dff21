/*
 * Parses URLs into parts, writes them back, and encodes and decodes query strings. ParseURL peels
 * the text in a fixed order: fragment, scheme, query, authority, then path, each step leaving a
 * shorter rest for the next. Path and fragment are stored decoded, with the raw spelling kept
 * beside them when the default escaping would not reproduce it; String uses that spelling through
 * EscapedPath and EscapedFragment. Escape, Unescape and ValidEncoded share one table of rules,
 * ShouldEscape, selected by a Mode.
 */
#include "base/url.h"

#include <algorithm>
#include <cctype>

#include "base/ascii.h"

namespace velquora::base {

namespace {

// The part of a URL a text belongs to. It decides which bytes Escape leaves bare and which extra
// checks Unescape makes.
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(static_cast<char>(c))) return false;
  // Colons and brackets stay bare because a host is stored together with its port and the brackets
  // of an IPv6 literal.
  if (mode == Mode::Host || mode == Mode::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (mode) {
        // A segment must not contain a bare '/', which would start a new segment, whereas Path
        // keeps '/' as its separator and escapes '?', which would start the query.
        case Mode::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::Path:
          return c == '?';
        // In user information ':' divides name from password and '@' ends the whole part, so both
        // must be escaped inside either half.
        case Mode::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent:
          return true;
        case Mode::Fragment:
          return false;
        // In Host and Zone mode just '/', '?' and '@' get this far, the others having returned
        // above; they end up escaped.
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Reading bytes as unsigned keeps c >> 4 within 0-15; a negative char would index outside kHex.
  // Byte 0xE5 becomes "%E5".
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::QueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must exist: "%4" at the end has i + 2 equal to the size and fails, while "%41"
      // passes.
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) ||
          !IsHexDigit(s[i + 2])) {
        return Fail(Errorf("url: 无效的转义 {}", std::string(s.substr(i, 3))));
      }
      // A host may carry escaped non-ASCII bytes (as serialisation writes
      // them) and "%25", but no escaped ASCII.
      if (mode == Mode::Host && HexDigitValue(s[i + 1]) < 8 &&
          s.substr(i, 3) != "%25") {
        return Fail(Errorf("url: 主机名里有无效转义 {}", std::string(s.substr(i, 3))));
      }
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 +
                                      HexDigitValue(s[i + 2])));
      // Together with the loop's own ++i this steps over all three characters of the escape.
      i += 2;
      continue;
    }
    if (mode == Mode::Host && c < 0x80 && ShouldEscape(c, mode)) {
      return Fail(Errorf("url: 主机名里有无效字符 {}", static_cast<char>(c)));
    }
    // A bare '+' means a space in a query and nowhere else. Escape writes a real plus there as
    // "%2B", so the two stay distinct on a round trip.
    if (c == '+' && mode == Mode::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Tells whether a raw spelling may be written out unchanged. It is looser than ShouldEscape:
// brackets pass, so a path "/a[1]" keeps its form instead of becoming "/a%5B1%5D". A '%' is
// accepted without looking at its digits, and the callers run Unescape afterwards to check them.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']':
        continue;
      case '%':
        continue;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Accepts nothing at all, or a colon followed by any number of digits, even none. The port's range
// is not checked, so ":99999" passes.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error("url: IPv6 地址缺少 ]"));
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Fail(Errorf("url: 主机后的端口无效 {}", port));
    // Validate the bracketed part loosely: hex digits, ":", "." and a zone.
    std::string_view inner = host.substr(1, close - 1);
    // Without a '%' zone is npos, and substr then takes the whole bracketed text as the address.
    size_t zone = inner.find('%');
    std::string_view addr = inner.substr(0, zone);
    for (unsigned char c : addr) {
      if (!IsHexDigit(static_cast<char>(c)) && c != ':' && c != '.') return Fail(Error("url: IPv6 地址无效"));
    }
    return std::string(host);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) {
      return Fail(Errorf("url: 主机后的端口无效 {}", host.substr(colon)));
    }
  }
  // The port is still part of the returned text; Hostname and Port separate it on demand.
  return Unescape(host, Mode::Host);
}

// Returns (scheme, rest); fails on a leading ":".
Result<std::pair<std::string, std::string_view>> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (IsAlpha(static_cast<char>(c))) continue;
    if (IsDigit(static_cast<char>(c)) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot begin with a digit, '+', '-' or '.', so such a text is handed back whole
      // as having no scheme, not as an error.
      if (i == 0) return std::make_pair(std::string(), raw);
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error("url: 缺少协议名"));
      return std::make_pair(std::string(raw.substr(0, i)), raw.substr(i + 1));
    }
    // Any other character ahead of the first colon rules a scheme out: in "a/b:c" the slash ends
    // the search and the colon belongs to the path.
    return std::make_pair(std::string(), raw);
  }
  return std::make_pair(std::string(), raw);
}

Status SetPath(URL& u, std::string_view p) {
  auto path = Unescape(p, Mode::Path);
  if (!path) return Fail(path.error());
  u.Path = *path;
  std::string escaped = Escape(u.Path, Mode::Path);
  // RawPath stays empty when escaping Path gives back p. "/a%20b" does, but "/a%2Fb" decodes to
  // "/a/b", which escapes to "/a/b", so the raw text is kept to preserve the difference.
  u.RawPath = (escaped == p) ? std::string() : std::string(p);
  return Ok();
}

Status SetFragment(URL& u, std::string_view f) {
  auto frag = Unescape(f, Mode::Fragment);
  if (!frag) return Fail(frag.error());
  u.Fragment = *frag;
  std::string escaped = Escape(u.Fragment, Mode::Fragment);
  u.RawFragment = (escaped == f) ? std::string() : std::string(f);
  return Ok();
}

Status ParseAuthority(URL& u, std::string_view authority) {
  // Taking the last '@' lets user information contain a bare '@', which the character check below
  // also permits.
  size_t at = authority.rfind('@');
  std::string_view host_part = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host_part = authority.substr(at + 1);
    for (unsigned char c : userinfo) {
      if (IsAlnum(static_cast<char>(c))) continue;
      switch (c) {
        case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
        case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
        case '%': case '@':
          continue;
        default:
          return Fail(Error("url: 用户信息里有无效字符"));
      }
    }
    auto user = Unescape(userinfo, Mode::UserPassword);
    if (!user) return Fail(user.error());
    // An '@' with nothing before it still sets User, to an empty text, and String writes the '@'
    // back.
    u.User = *user;
  }
  auto host = ParseHost(host_part);
  if (!host) return Fail(host.error());
  u.Host = *host;
  return Ok();
}

std::string EscapeUser(const std::string& user) {
  // The first colon is the separator; later ones belong to the password and are escaped, so
  // "u:p:q" is written as "u:p%3Aq".
  size_t colon = user.find(':');
  if (colon == std::string::npos) return Escape(user, Mode::UserPassword);
  return Escape(user.substr(0, colon), Mode::UserPassword) + ":" +
         Escape(user.substr(colon + 1), Mode::UserPassword);
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail(Error("url: URL 里有控制字符"));
  }
  URL u;
  std::string_view rest = raw;
  // The fragment goes first because it may hold '?', '/' and ':', which the later steps would
  // otherwise take for their own separators.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    if (auto s = SetFragment(u, rest.substr(hash + 1)); !s) return Fail(s.error());
    rest = rest.substr(0, hash);
  }
  if (rest == "*") {
    u.Path = "*";
    return u;
  }
  auto scheme = GetScheme(rest);
  if (!scheme) return Fail(scheme.error());
  u.Scheme = scheme->first;
  std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  rest = scheme->second;

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    // With a scheme but no leading slash, as in "mailto:a@b", the rest is kept unparsed in Opaque,
    // and User, Host and Path stay empty.
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    // Reached when GetScheme found no scheme despite a colon, as for "1a:b", which starts with a
    // digit.
    if (segment.find(':') != std::string_view::npos) {
      return Fail(Error("url: 第一段路径不能含冒号"));
    }
  }
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::string_view after;
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      // The slash stays with the path; when there is none, the path is empty.
      after = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto s = ParseAuthority(u, authority); !s) return Fail(s.error());
    rest = after;
  }
  if (auto s = SetPath(u, rest); !s) return Fail(s.error());
  return u;
}

std::string URL::EscapedPath() const {
  // The raw spelling is used just while it still decodes to Path, so a caller that changes Path
  // alone gets the new path escaped, not the stale text.
  if (!RawPath.empty() && ValidEncoded(RawPath, Mode::Path)) {
    auto p = Unescape(RawPath, Mode::Path);
    if (p && *p == Path) return RawPath;
  }
  // Escape would turn the asterisk into "%2A".
  if (Path == "*") return "*";
  return Escape(Path, Mode::Path);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Mode::Fragment)) {
    auto f = Unescape(RawFragment, Mode::Fragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return Escape(Fragment, Mode::Fragment);
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    // The length is close - 1 because the text starts after the bracket: "[::1]:80" has ']' at 4
    // and gives the three characters "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  // If the last colon lies before ']', it is part of the address: "[::1]" has no port.
  if (h.starts_with('[') && h.find(']') > colon) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!Host.empty() || !Path.empty() || User) out += "//";
      if (User) out += EscapeUser(*User) + "@";
      if (!Host.empty()) out += Escape(Host, Mode::Host);
    }
    std::string path = EscapedPath();
    // Without this slash a relative path would run into the host name: "h" and "a" must give
    // "//h/a".
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += "/";
    if (out.empty()) {
      // A relative path whose first segment holds ":" would read as a scheme.
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  // RawQuery is written as it stands, so whoever sets it must have encoded it, for instance with
  // EncodeQuery.
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + EscapedFragment();
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::QueryComponent); }

Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Mode::QueryComponent);
}

std::string PathEscape(std::string_view s) { return Escape(s, Mode::PathSegment); }

QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    std::string_view pair = raw;
    size_t amp = raw.find('&');
    if (amp != std::string_view::npos) {
      pair = raw.substr(0, amp);
      raw = raw.substr(amp + 1);
    } else {
      raw = {};
    }
    // Pairs containing ';' are dropped, as are the empty ones that "a=1&&b=2" produces.
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    // A pair without '=' is a key with an empty value.
    std::string_view key = pair, value;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = QueryUnescape(key);
    // A malformed escape loses that one pair; the rest of the query is still read.
    if (!k) continue;
    auto v = QueryUnescape(value);
    if (!v) continue;
    // Repeated keys collect their values in order of appearance: "a=1&a=2" gives a the list "1",
    // "2".
    out[*k].push_back(*v);
  }
  return out;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, vs] : values) {
    std::string k = QueryEscape(key);
    // A key with no values writes nothing, so it does not survive a round trip through ParseQuery.
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

}  // namespace velquora::base
