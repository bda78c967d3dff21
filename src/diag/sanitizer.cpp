#include "diag/sanitizer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include <boost/regex.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/net_address.h"

namespace velquora::diag {
namespace {

using Iter = std::string_view::const_iterator;
using Match = boost::match_results<Iter>;

constexpr size_t npos = std::string_view::npos;

// "^" is the start of the text only, as in the patterns' original syntax.
constexpr auto kSyntax = boost::regex::perl | boost::regex::no_mod_m;

// What replaces a text the regular-expression engine refused to finish.
constexpr std::string_view kUnreadable = "<凭据>";

// An authorisation value after its scheme word. The gap is blanks or one
// line break (a header the log wrapped); the value is possessive, so a long
// run is read once, and must end the field ("Bearer password=…" is no value:
// the named step finds the password).
const boost::regex& AuthSchemeRe() {
  static const boost::regex re(
      R"((?i)\b(bearer|basic)([ \t]+|[ \t]*\n[ \t]*)[A-Za-z0-9._~+/\-]{8,}+=*+(?![^\s"'`,;)\]}>]))",
      kSyntax);
  return re;
}

// The look-behind only starts a match where a run of address characters
// starts (a later start in the same run never finds more), which keeps the
// search linear on long runs without an "@".
const boost::regex& EmailRe() {
  static const boost::regex re(
      R"((?<![A-Za-z0-9._%+\-])[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})", kSyntax);
  return re;
}

// Home folders of the usual shapes, up to and including the login name.
const boost::regex& HomeRe() {
  static const boost::regex re(
      R"((?i)(?<![A-Za-z0-9])(?:[A-Z]:[\\/]++(?:Users|Documents and Settings)|/home|/Users)[\\/]++[^\\/\s"'<>:*?|]++)",
      kSyntax);
  return re;
}

// Whether text holds what every home-folder match holds (in any case).
bool MayHoldHomeFolder(std::string_view text) {
  if (text.find('/') == std::string_view::npos && text.find('\\') == std::string_view::npos) return false;
  std::string lower = base::ToLowerASCII(text);
  return lower.find("/home") != std::string::npos || lower.find("/users") != std::string::npos ||
         lower.find("\\users") != std::string::npos || lower.find("documents and settings") != std::string::npos;
}

// Runs that are credentials whatever stands around them: UUIDs,
// hexadecimal runs of 24 or more and letter-digit runs of 32 or more. They
// start after any byte that is not a letter or digit, so "sid_0123…" and
// "x-0123…" are found too.
const boost::regex& TokenRe() {
  static const boost::regex re(
      R"((?<![A-Za-z0-9])(?:[0-9A-Fa-f]{8}(?:-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}|[0-9A-Fa-f]{24,}+|(?=[A-Za-z]*+[0-9])(?=[0-9]*+[A-Za-z])[A-Za-z0-9]{32,}+)(?![A-Za-z0-9]))",
      kSyntax);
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

// The same as ReplaceEach over the whole text, looking only inside the
// maximal runs of bytes for which in_run holds and that keep accepts. Exact
// for an expression whose every match is made of run bytes and whose
// assertions cannot tell a byte outside the run from the text's start or
// end; the runs keep the search off the rest of a long line.
template <typename InRun, typename Keep, typename Fn>
std::string ReplaceInRuns(std::string_view text, InRun in_run, Keep keep, const boost::regex& re, Fn&& fn) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    if (!in_run(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && in_run(text[j])) ++j;
    std::string_view run = text.substr(i, j - i);
    if (keep(run)) {
      out.append(text.substr(copied, i - copied));
      out += ReplaceEach(run, re, fn);
      copied = j;
    }
    i = j;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string_view View(const boost::sub_match<Iter>& s) {
  if (!s.matched) return {};
  return std::string_view(&*s.first, static_cast<size_t>(s.second - s.first));
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSpace(char c) { return base::IsASCIISpace(c); }

// The bytes each address step's matches are made of. A byte outside its run
// is outside every assertion's class too (see ReplaceInRuns).
bool IsEmailByte(char c) {
  return IsAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-' || c == '@';
}
bool IsTokenByte(char c) { return IsAlnum(c) || c == '-'; }
bool IsIPv4Byte(char c) { return IsAlnum(c) || c == '_' || c == '.'; }
bool IsIPv6Byte(char c) { return IsAlnum(c) || c == '_' || c == ':' || c == '.' || c == '%' || c == '-'; }

// Bytes of a key name: "access_token", "X-Api-Key", "proxy.password".
bool IsKeyByte(char c) { return IsAlnum(c) || c == '_' || c == '-' || c == '.'; }

// Bytes of a host name (a label run with its dots).
bool IsHostByte(char c) { return IsAlnum(c) || c == '-' || c == '.'; }

bool StartsWith(std::string_view s, size_t at, std::string_view part) {
  return at <= s.size() && s.substr(at).starts_with(part);
}

// Marks that may close a field written without quotes ("(password=x)",
// "token=x;", "{auth:x}", "a=x,b=y").
bool IsClosingMark(char c) {
  return c == '\'' || c == ',' || c == ';' || c == ')' || c == ']' || c == '}' || c == '>';
}

// Whether the unquoted value that reached s[i] ends there. White space, "&",
// a double quote and an escaped one always end it. A closing mark ends it
// only when what follows cannot go on with the value: the end, white space,
// another mark or quote, or (after "," or ";") the next "key=" or "key:".
// "password=Hunter,2xyzQ" so goes whole, "TOKEN=abc,next=1" stops at ",".
bool EndsValue(std::string_view s, size_t i) {
  char c = s[i];
  if (IsSpace(c) || c == '&' || c == '"') return true;
  if (c == '\\' && StartsWith(s, i + 1, "\"")) return true;
  if (!IsClosingMark(c)) return false;
  size_t j = i + 1;
  if (j >= s.size()) return true;
  char d = s[j];
  if (IsSpace(d) || IsClosingMark(d) || d == '"' || d == '&') return true;
  if (d == '\\' && StartsWith(s, j + 1, "\"")) return true;
  if (c != ',' && c != ';') return false;
  size_t k = j;
  while (k < s.size() && k - j < 64 && IsKeyByte(s[k])) ++k;
  if (k == j) return false;
  while (k < s.size() && IsBlank(s[k])) ++k;
  return k < s.size() && (s[k] == '=' || s[k] == ':');
}

// Where a quoted value that starts at `from` (just after its opening quote)
// ends: at its closing quote, else at the end of its line, else (a value
// the log wrapped) at the closing quote or the end of the next line.
size_t QuotedEnd(std::string_view s, size_t from, std::string_view quote) {
  const bool escaped = quote == "\\\"";
  const bool json = quote == "\"";
  int lines = 0;
  for (size_t i = from; i < s.size(); ++i) {
    if (escaped && StartsWith(s, i, "\\\\")) {
      ++i;
      continue;
    }
    if (json && s[i] == '\\') {
      ++i;
      continue;
    }
    if (StartsWith(s, i, quote)) return i;
    if (s[i] == '\n' && ++lines == 2) return i;
  }
  return s.size();
}

std::vector<std::string> KeyParts(std::string_view key) {
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c == '_' || c == '-' || c == '.') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    // camelCase: "apiKey", "accessToken".
    if (c >= 'A' && c <= 'Z' && i > 0 && key[i - 1] >= 'a' && key[i - 1] <= 'z' && !cur.empty()) {
      parts.push_back(std::move(cur));
      cur.clear();
    }
    cur += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

// Parts that make any key a secret, wherever they stand.
constexpr std::array<std::string_view, 19> kSecretParts = {
    "token",      "secret",      "password",   "passwd",      "pwd",
    "passphrase", "auth",        "authorization", "credential", "credentials",
    "apikey",     "cookie",      "accesstoken", "refreshtoken", "authtoken",
    "sessionid",  "privatekey",  "psk",        "passcode",
};
// Parts that make a key a secret only as its last part ("relay_user",
// "X-Api-Key"; not "user_agent", "key_count").
constexpr std::array<std::string_view, 8> kSecretLastParts = {
    "key", "user", "username", "pass", "session", "sid", "sign", "signature",
};

template <size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The keys whose value runs to the end of the line: a cookie header holds
// many "name=value" pairs, all of them secrets.
bool IsCookieKey(std::string_view key) {
  auto parts = KeyParts(key);
  return !parts.empty() && parts.back() == "cookie";
}

bool IsAuthorizationKey(std::string_view key) {
  auto parts = KeyParts(key);
  return !parts.empty() && parts.back() == "authorization";
}

// After a name that names a secret, where its value starts: past a closing
// quote of the name, blanks, "=" or ":", blanks and, when nothing else is on
// the line, one line break. npos when no separator follows.
size_t ValueStart(std::string_view s, size_t e) {
  size_t j = e;
  if (StartsWith(s, j, "\\\"")) {
    j += 2;
  } else if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
    ++j;
  }
  while (j < s.size() && IsBlank(s[j])) ++j;
  if (j >= s.size() || (s[j] != '=' && s[j] != ':')) return npos;
  // "a::b" is a name in code, "x://" a web address.
  if (s[j] == ':' && (StartsWith(s, j + 1, ":") || StartsWith(s, j + 1, "//"))) return npos;
  ++j;
  while (j < s.size() && IsBlank(s[j])) ++j;
  if (j < s.size() && s[j] == '\r') ++j;
  if (j < s.size() && s[j] == '\n') {
    ++j;
    while (j < s.size() && IsBlank(s[j])) ++j;
  }
  return j;
}

// Step 2: the values of named credentials. One forward scan: every key run
// is looked at once and every value is skipped once replaced.
std::string NamedCredentials(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (!IsKeyByte(s[i]) || (i > 0 && IsKeyByte(s[i - 1]))) {
      ++i;
      continue;
    }
    size_t e = i;
    while (e < s.size() && IsKeyByte(s[e])) ++e;
    std::string_view key = s.substr(i, e - i);
    // "scheme://user:pass@" is the web-address step's.
    const bool in_user_info = i >= 3 && s.substr(i - 3, 3) == "://";
    size_t v = in_user_info || !NamesSecret(key) ? npos : ValueStart(s, e);
    if (v == npos) {
      i = e;
      continue;
    }
    if (IsAuthorizationKey(key)) {
      // "Authorization: Digest …" keeps its scheme word.
      size_t w = v;
      while (w < s.size() && IsAlpha(s[w])) ++w;
      size_t g = w;
      while (g < s.size() && IsBlank(s[g])) ++g;
      if (g < s.size() && s[g] == '\n') ++g;
      while (g < s.size() && IsBlank(s[g])) ++g;
      if (w > v && g > w && g < s.size() && !IsSpace(s[g])) v = g;
    }
    if (StartsWith(s, v, kCredentialPlaceholder)) {
      i = v + kCredentialPlaceholder.size();
      continue;
    }
    size_t from = v;
    size_t to = v;
    std::string_view quote;
    if (StartsWith(s, v, "\\\"")) {
      quote = "\\\"";
    } else if (v < s.size() && (s[v] == '"' || s[v] == '\'')) {
      quote = s.substr(v, 1);
    }
    if (!quote.empty()) {
      from = v + quote.size();
      to = QuotedEnd(s, from, quote);
    } else if (IsCookieKey(key)) {
      while (to < s.size() && s[to] != '\n' && s[to] != '"' && !StartsWith(s, to, "\\\"")) ++to;
    } else {
      while (to < s.size() && !EndsValue(s, to)) ++to;
    }
    if (to == from) {
      i = std::max(e, to);
      continue;
    }
    out.append(s.substr(copied, from - copied));
    out += kCredentialPlaceholder;
    // A value that ran over a line break keeps the breaks, so the lines
    // around it stay where they were.
    out.append(static_cast<size_t>(std::count(s.begin() + from, s.begin() + to, '\n')), '\n');
    copied = to;
    i = to;
  }
  out.append(s.substr(copied));
  return out;
}

// Bytes that end a web address's authority (user info, host and port).
bool EndsAuthority(char c) {
  return IsSpace(c) || c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '\\' || static_cast<unsigned char>(c) >= 0x80;
}

// Whether a URL's path that reached s[i] ends there: white space, quotes,
// angle brackets, an escaped quote, a byte above ASCII (Chinese text right
// after the address), and a closing mark followed by white space or the end.
bool EndsPath(std::string_view s, size_t i) {
  char c = s[i];
  if (IsSpace(c) || c == '"' || c == '\'' || c == '<' || c == '>' ||
      static_cast<unsigned char>(c) >= 0x80)
    return true;
  if (c == '\\' && StartsWith(s, i + 1, "\"")) return true;
  if (c == ',' || c == ')' || c == ';' || c == ']' || c == '}') {
    return i + 1 >= s.size() || IsSpace(s[i + 1]) || IsClosingMark(s[i + 1]) ||
           s[i + 1] == '"' || static_cast<unsigned char>(s[i + 1]) >= 0x80;
  }
  return false;
}

size_t PathEnd(std::string_view s, size_t from) {
  size_t q = from;
  if (q < s.size() && (s[q] == '/' || s[q] == '?' || s[q] == '#')) {
    while (q < s.size() && !EndsPath(s, q)) ++q;
  }
  return q;
}

bool IsSchemeByte(char c) { return IsAlnum(c) || c == '+' || c == '.' || c == '-'; }

constexpr std::array<std::string_view, 6> kKeptNames = {
    "localhost", "gstatic.com", "github.com", "githubusercontent.com", "microsoft.com", "windows.com",
};

constexpr std::array<std::string_view, 24> kFileExtensions = {
    "exe", "dll", "sys", "so",  "log",  "txt",    "json", "yaml", "yml", "db",   "mmdb", "metadb",
    "dat", "tmp", "ico", "png", "zip",  "gz",     "bak",  "conf", "ini", "cfg",  "lock", "pid",
};

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != npos; }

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
  if (text.find(':') == npos) return std::nullopt;
  return base::ParseIP(text);
}

bool KeepV6(const base::IPAddress& ip) {
  const auto& b = ip.bytes;
  if (ip.Is4()) {
    auto v4 = ip.V4();
    return IsLocalIP(fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]));
  }
  bool zero_head = true;
  for (size_t i = 0; i < 15; ++i) zero_head = zero_head && b[i] == 0;
  if (zero_head && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;    // fe80::/10
  if ((b[0] & 0xfe) == 0xfc) return true;                    // fc00::/7
  return false;
}

bool ValidLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || !IsAlnum(l.front()) || !IsAlnum(l.back())) return false;
  return std::all_of(l.begin(), l.end(), [](char c) { return IsAlnum(c) || c == '-'; });
}

// The length of the part of a label that can end a host name: the whole
// label when it is 2 to 63 letters, else its letters before a "-"
// ("example.com-staging" ends at "com"); 0 when neither.
size_t TopLevelLength(std::string_view l) {
  size_t n = 0;
  while (n < l.size() && IsAlpha(l[n])) ++n;
  if (n < 2 || n > 63) return 0;
  if (n == l.size() || l[n] == '-') return n;
  return 0;
}

// Host names in a run of host bytes, as [start, end) offsets: two or more
// valid labels of which the last ends in letters (a chain's end is only
// looked for from its second label on). One pass over the labels.
std::vector<std::pair<size_t, size_t>> HostsInRun(std::string_view run) {
  std::vector<std::pair<size_t, size_t>> found;
  size_t start = npos;  // first label of the current chain
  size_t best_end = npos;  // where the chain's longest host ends
  auto close = [&] {
    if (start != npos && best_end != npos) found.emplace_back(start, best_end);
    start = npos;
    best_end = npos;
  };
  size_t pos = 0;
  while (pos <= run.size()) {
    size_t dot = run.find('.', pos);
    if (dot == npos) dot = run.size();
    std::string_view label = run.substr(pos, dot - pos);
    if (start != npos && ValidLabel(label)) {
      if (size_t t = TopLevelLength(label)) best_end = pos + t;
    } else {
      close();
      // "--panel" or "x-" may still hold the start of a host.
      size_t off = 0;
      while (off < label.size() && label[off] == '-') ++off;
      std::string_view rest = label.substr(off);
      if (ValidLabel(rest)) {
        start = pos + off;
      }
    }
    if (dot >= run.size()) break;
    pos = dot + 1;
  }
  close();
  return found;
}

}  // namespace

Sanitizer::Sanitizer(std::string home) : home_(std::move(home)) {
  while (home_.size() > 1 && (home_.back() == '/' || home_.back() == '\\')) home_.pop_back();
  // A root or a drive is no home folder to hide.
  if (home_.size() < 3) home_.clear();
}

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
  try {
    return addressSteps(credentialSteps(text));
  } catch (const std::exception&) {
    // The engine gave up on this text (it bounds its own memory); nothing of
    // it may go out unsanitized.
    return std::string(kUnreadable);
  }
}

// Each step first checks for what every match must contain, so that the
// common line without a credential or an address costs a few scans instead
// of a regular-expression search per step.
std::string Sanitizer::credentialSteps(std::string_view text) {
  std::string s(text);
  std::string lower = base::ToLowerASCII(s);
  if (Contains(lower, "bearer") || Contains(lower, "basic")) {
    s = ReplaceEach(s, AuthSchemeRe(), [](const Match& m) {
      std::string_view word = View(m[1]);
      std::string_view value = View(m[0]).substr(word.size() + View(m[2]).size());
      const bool bearer = base::EqualFoldASCII(word, "bearer");
      // "basic information" is prose, not a Base64 value.
      if (!bearer && std::all_of(value.begin(), value.end(), [](char c) {
            return c >= 'a' && c <= 'z';
          }))
        return std::string(View(m[0]));
      const bool wrapped = Contains(View(m[2]), "\n");
      return fmt::format("{}{}{}", bearer ? "Bearer" : "Basic", wrapped ? "\n" : " ",
                         kCredentialPlaceholder);
    });
  }
  return NamedCredentials(s);
}

std::string Sanitizer::addressSteps(std::string_view text) {
  std::string s(text);
  if (Contains(s, "://")) s = webAddresses(s);
  if (Contains(s, "@")) {
    s = ReplaceInRuns(
        s, IsEmailByte, [](std::string_view run) { return Contains(run, "@"); }, EmailRe(),
        [](const Match&) { return std::string(kEmailPlaceholder); });
  }
  if (!home_.empty() && Contains(s, home_)) {
    std::string out;
    size_t from = 0;
    for (size_t at; (at = s.find(home_, from)) != npos; from = at + home_.size()) {
      out.append(s, from, at - from);
      out += kHomePlaceholder;
    }
    out.append(s, from);
    s = std::move(out);
  }
  if (MayHoldHomeFolder(s)) {
    s = ReplaceEach(s, HomeRe(), [](const Match&) { return std::string(kHomePlaceholder); });
  }
  if (s.size() >= 24) {
    s = ReplaceInRuns(
        s, IsTokenByte, [](std::string_view run) { return run.size() >= 24; }, TokenRe(),
        [](const Match&) { return std::string(kCredentialPlaceholder); });
  }
  if (Contains(s, ".")) s = hostNames(s);
  if (Contains(s, ".")) {
    auto dotted = [](std::string_view run) { return std::count(run.begin(), run.end(), '.') >= 3; };
    s = ReplaceInRuns(s, IsIPv4Byte, dotted, IPv4Re(), [this](const Match& m) {
      std::string_view ip = View(m[0]);
      if (IsLocalIP(ip)) return std::string(ip);
      return placeholder(kKindIP, ip);
    });
  }
  if (std::count(s.begin(), s.end(), ':') >= 2) {
    auto colons = [](std::string_view run) { return std::count(run.begin(), run.end(), ':') >= 2; };
    s = ReplaceInRuns(s, IsIPv6Byte, colons, IPv6Re(), [this](const Match& m) {
      std::string_view cand = View(m[0]);
      // "name:2001:db8::1" starts the candidate at the colon after the name.
      std::string_view lead;
      if (cand.size() > 1 && cand[0] == ':' && cand[1] != ':') {
        lead = cand.substr(0, 1);
        cand.remove_prefix(1);
      }
      std::string_view addr = cand;
      std::string_view zone;
      if (size_t pct = cand.find('%'); pct != npos) {
        addr = cand.substr(0, pct);
        zone = cand.substr(pct);
      }
      auto ip = ParseV6(addr);
      if (!ip || KeepV6(*ip)) return std::string(View(m[0]));
      return fmt::format("{}{}{}", lead, placeholder(kKindIP, CanonicalV6(*ip)), zone);
    });
  }
  return s;
}

// What a web address's host becomes: kept hosts and IPv4 literals stay (the
// IPv4 step decides on the address), IPv6 literals and names get their
// placeholders, and anything that is no host at all (an encoded blob after
// "vmess://") is a credential.
std::string Sanitizer::hostOf(std::string_view host) {
  if (host.empty()) return {};
  if (host.front() == '[' && host.back() == ']' && host.size() > 2) {
    std::string_view inner = host.substr(1, host.size() - 2);
    std::string_view zone;
    if (size_t pct = inner.find('%'); pct != npos) {
      zone = inner.substr(pct);
      inner = inner.substr(0, pct);
    }
    auto ip = ParseV6(inner);
    if (!ip) return std::string(kCredentialPlaceholder);
    if (KeepV6(*ip)) return std::string(host);
    return fmt::format("[{}{}]", placeholder(kKindIP, CanonicalV6(*ip)), zone);
  }
  if (KeepHost(host)) return std::string(host);
  const bool name = host.size() <= 253 && std::all_of(host.begin(), host.end(), [](char c) {
                      return IsHostByte(c) || c == '_';
                    });
  if (!name) return std::string(kCredentialPlaceholder);
  return placeholder(kKindHost, host);
}

// Step 3: every "scheme://" and what follows it, one forward scan.
std::string Sanitizer::webAddresses(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  size_t from = 0;
  for (size_t p; (p = s.find("://", from)) != npos;) {
    from = p + 3;
    size_t b = p;
    while (b > copied && p - b < 32 && IsSchemeByte(s[b - 1])) --b;
    while (b < p && !IsAlpha(s[b])) ++b;
    if (b == p || (b > 0 && IsAlnum(s[b - 1]))) continue;

    const size_t a = p + 3;
    size_t e = a;
    while (e < s.size() && !EndsAuthority(s[e])) ++e;
    std::string_view authority = s.substr(a, e - a);
    size_t at = authority.rfind('@');
    std::string_view hostport = at == npos ? authority : authority.substr(at + 1);
    // The host with its port: a bracketed IPv6 literal, or host bytes.
    size_t h = 0;
    if (!hostport.empty() && hostport.front() == '[') {
      h = hostport.find(']');
      h = h == npos ? hostport.size() : h + 1;
    } else {
      while (h < hostport.size() && (IsHostByte(hostport[h]) || hostport[h] == '_')) ++h;
    }
    std::string_view host = hostport.substr(0, h);
    size_t port_end = h;
    if (port_end < hostport.size() && hostport[port_end] == ':') {
      size_t d = port_end + 1;
      while (d < hostport.size() && IsDigit(hostport[d])) ++d;
      port_end = d;
    }
    std::string_view port = hostport.substr(h, port_end - h);
    // Whatever else is in the authority is not a host: it goes with the
    // user info.
    const bool junk = port_end < hostport.size();
    const size_t host_end = junk ? a + (at == npos ? 0 : at + 1) + port_end : e;
    const size_t q = junk ? host_end : PathEnd(s, e);
    std::string_view path = s.substr(e, q - e);

    out.append(s.substr(copied, b - copied));
    out.append(s.substr(b, a - b));
    if (at != npos) out += at == 0 ? "@" : fmt::format("{}@", kCredentialPlaceholder);
    if (junk && at == npos) {
      // "vmess://eyJ2Ijoi…": an encoded link is a credential as a whole.
      out += kCredentialPlaceholder;
      copied = e;
      from = e;
      continue;
    }
    out += hostOf(host);
    out += port;
    if (junk) {
      out += kCredentialPlaceholder;
      copied = e;
      from = e;
      continue;
    }
    if (!path.empty() && path != "/") out += kPathPlaceholder;
    copied = q;
    from = std::max(from, q);
  }
  out.append(s.substr(copied));
  return out;
}

// Step 7: host names outside web addresses, with the path or query that
// follows a host ("cdn.example.net/s/Tk9x…", "panel.example.com?sub=…").
std::string Sanitizer::hostNames(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (!IsHostByte(s[i])) {
      ++i;
      continue;
    }
    size_t r = i;
    while (r < s.size() && IsHostByte(s[r])) ++r;
    std::string_view run = s.substr(i, r - i);
    size_t next = r;
    if (run.find('.') != npos) {
      for (auto [hs, he] : HostsInRun(run)) {
        std::string_view h = run.substr(hs, he - hs);
        if (LooksLikeFileName(h)) continue;
        out.append(s.substr(copied, i + hs - copied));
        out += KeepHost(h) ? std::string(h) : placeholder(kKindHost, h);
        copied = i + he;
        if (i + he != r) continue;
        // A path or query right after the host (and its port) goes too.
        size_t after = r;
        if (after < s.size() && s[after] == ':') {
          size_t d = after + 1;
          while (d < s.size() && IsDigit(s[d])) ++d;
          if (d > after + 1) after = d;
        }
        if (after < s.size() && (s[after] == '/' || s[after] == '?')) {
          size_t q = PathEnd(s, after);
          if (q - after > 1) {
            out.append(s.substr(copied, after - copied));
            out += kPathPlaceholder;
            copied = q;
            next = q;
          }
        }
      }
    }
    i = std::max(next, r);
  }
  out.append(s.substr(copied));
  return out;
}

// The credential steps see the lines as one text; the address steps then
// run line by line, so placeholders are still numbered in the order the
// values first appear.
std::vector<std::string> Sanitizer::Lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  if (lines.empty()) return out;
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  std::string text;
  try {
    text = credentialSteps(joined);
  } catch (const std::exception&) {
    return std::vector<std::string>(lines.size(), std::string(kUnreadable));
  }
  size_t from = 0;
  for (bool more = true; more; ) {
    size_t nl = text.find('\n', from);
    more = nl != npos;
    std::string_view line = std::string_view(text).substr(from, more ? nl - from : npos);
    try {
      out.push_back(line.empty() ? std::string() : addressSteps(line));
    } catch (const std::exception&) {
      out.push_back(std::string(kUnreadable));
    }
    from = nl + 1;
  }
  return out;
}

std::map<std::string, int> Sanitizer::Mapping() const {
  std::lock_guard lock(mu_);
  return counters_;
}

bool NamesSecret(std::string_view key) {
  auto parts = KeyParts(key);
  if (parts.empty()) return false;
  for (const auto& p : parts)
    if (In(kSecretParts, p)) return true;
  if (In(kSecretLastParts, parts.back())) return true;
  // "XApiKey", "x_apikey" spelled in one piece.
  std::string whole;
  for (const auto& p : parts) whole += p;
  return In(kSecretParts, whole) || In(kSecretLastParts, whole);
}

bool KeepHost(std::string_view host) {
  std::string h = base::ToLowerASCII(StripPort(host));
  if (h == "localhost") return true;
  if (!HasLetter(h) && boost::regex_search(h, DottedQuadRe())) return true;
  for (std::string_view name : kKeptNames) {
    if (h == name) return true;
    if (h.size() > name.size() && EndsWith(h, name) && h[h.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

bool LooksLikeFileName(std::string_view text) {
  size_t dot = text.rfind('.');
  if (dot == npos || dot + 1 == text.size()) return false;
  std::string ext = base::ToLowerASCII(text.substr(dot + 1));
  for (std::string_view e : kFileExtensions)
    if (ext == e) return true;
  return false;
}

std::string_view StripPort(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == npos || colon < 1) return text;
  if (colon + 1 < text.size() && text[colon + 1] >= '0' && text[colon + 1] <= '9')
    return text.substr(0, colon);
  return text;
}

bool IsLocalIP(std::string_view text) {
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

bool IsLocalIPv6(std::string_view text) {
  auto ip = ParseV6(text);
  return ip && KeepV6(*ip);
}

}  // namespace velquora::diag
