#include "standin_core/http_wire.h"

#include "base/ascii.h"

namespace velquora::standin {

std::optional<std::string> RequestHead::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

base::Result<RequestHead> ParseRequestHead(std::string_view text) {
  RequestHead head;
  auto eol = text.find("\r\n");
  if (eol == std::string_view::npos) return base::Fail(base::Error("malformed HTTP request"));
  std::string_view line = text.substr(0, eol);
  // The first and last space delimit the target, so spaces inside it are kept. If both searches
  // find the same space, a part is missing.
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return base::Fail(base::Error("malformed HTTP request line"));
  head.method = std::string(line.substr(0, sp1));
  head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  head.version = std::string(line.substr(sp2 + 1));
  if (head.method.empty() || head.target.empty() || !head.version.starts_with("HTTP/1."))
    return base::Fail(base::Error("malformed HTTP request line"));
  text.remove_prefix(eol + 2);
  while (!text.empty()) {
    eol = text.find("\r\n");
    if (eol == std::string_view::npos) break;
    line = text.substr(0, eol);
    text.remove_prefix(eol + 2);
    // The blank line ends the head; text after it is ignored.
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return base::Fail(base::Error("malformed HTTP header"));
    head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(base::TrimASCII(line.substr(colon + 1), " \t\r")));
  }
  return head;
}

base::Result<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape cut off by the end of the text counts as broken. "%41" gives 4 * 16 + 1 = 65,
      // the letter A.
      int hi = i + 1 < s.size() ? base::HexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? base::HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return base::Fail(base::Errorf("invalid escape in {}", s));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (base::IsAlnum(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    auto k = PercentDecode(pair.substr(0, eq), true);
    // A key that does not decode is skipped. The first matching key decides, and if its value is
    // broken the result is the same as for an absent key.
    if (k && *k == key) {
      auto v = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
      if (v) return *v;
      return std::nullopt;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace velquora::standin
