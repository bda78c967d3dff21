#include "net/redact.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"

namespace velquora::net {
namespace {

constexpr size_t npos = std::string_view::npos;

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A run of letters, digits, "-" and "_" of 16 or more with a digit in it:
// the shape of a generated token, not of a word or a number.
bool LooksLikeToken(std::string_view v) {
  if (v.size() < 16) return false;
  bool digit = false, letter = false;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (IsAlnum(c)) {
      letter = true;
    } else if (c != '-' && c != '_' && c != '%' && c != '.' && c != '~' && c != '+' && c != '=') {
      return false;
    }
  }
  return digit && letter;
}

constexpr std::array<std::string_view, 16> kCredentialWords = {
    "token", "key", "secret", "password", "passwd", "pwd", "pass", "auth",
    "sign", "signature", "session", "sid", "credential", "cookie", "user", "code",
};

// Whether a query parameter's name names a credential: one of its parts
// (split at "_", "-" and ".") is a credential word ("access_token",
// "api_key", "auth_data").
bool NamesCredential(std::string_view name) {
  std::string lower = base::ToLowerASCII(name);
  size_t from = 0;
  while (from <= lower.size()) {
    size_t cut = lower.find_first_of("_-.", from);
    std::string_view part = std::string_view(lower).substr(from, cut == npos ? npos : cut - from);
    if (std::find(kCredentialWords.begin(), kCredentialWords.end(), part) != kCredentialWords.end())
      return true;
    if (part == "apikey" || part == "accesstoken") return true;
    if (cut == npos) break;
    from = cut + 1;
  }
  return false;
}

std::string RedactQuery(std::string_view q) {
  std::string out;
  size_t from = 0;
  while (from <= q.size()) {
    size_t cut = q.find_first_of("&;", from);
    std::string_view pair = q.substr(from, cut == npos ? npos : cut - from);
    size_t eq = pair.find('=');
    if (eq != npos && eq + 1 < pair.size() &&
        (NamesCredential(pair.substr(0, eq)) || LooksLikeToken(pair.substr(eq + 1)))) {
      out.append(pair.substr(0, eq + 1));
      out += kRedacted;
    } else if (eq == npos && LooksLikeToken(pair)) {
      out += kRedacted;
    } else {
      out.append(pair);
    }
    if (cut == npos) break;
    out += q[cut];
    from = cut + 1;
  }
  return out;
}

std::string RedactPath(std::string_view p) {
  std::string out;
  size_t from = 0;
  while (from <= p.size()) {
    size_t cut = p.find('/', from);
    std::string_view seg = p.substr(from, cut == npos ? npos : cut - from);
    out += LooksLikeToken(seg) ? std::string(kRedacted) : std::string(seg);
    if (cut == npos) break;
    out += '/';
    from = cut + 1;
  }
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  if (size_t scheme = rest.find("://"); scheme != npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (size_t at = authority.rfind('@'); at != npos) {
      out += kRedacted;
      out += '@';
      out.append(authority.substr(at + 1));
    } else {
      out.append(authority);
    }
    rest.remove_prefix(authority.size());
  }
  size_t fragment = rest.find('#');
  std::string_view tail = fragment == npos ? std::string_view() : rest.substr(fragment);
  rest = rest.substr(0, fragment);
  size_t q = rest.find('?');
  out += RedactPath(rest.substr(0, q));
  if (q != npos) {
    out += '?';
    out += RedactQuery(rest.substr(q + 1));
  }
  out.append(tail);
  return out;
}

}  // namespace velquora::net
