// Sanitizer: hides credentials, e-mail addresses, host names and public IP
// addresses in the texts that go into a diagnostic report.
//
// One Sanitizer serves one report, so that the same value always gets the
// same numbered placeholder ("<域名1>", "<IP2>") throughout it and a reader
// can still tell which lines point at the same place. E-mail addresses
// ("<邮箱>") and credentials ("<凭据>") are neither numbered nor counted.
//
// Texts are scanned in a fixed order (Bearer tokens, named credentials,
// e-mail addresses, web addresses, long hexadecimal strings, host names,
// IPv4, IPv6); each step works on the result of the one before, so a URL's
// host is counted once and a placeholder, which has no dot, is never matched
// again. All patterns are Boost.Regex: the standard library's engine recurses
// per character and crashes on long lines.
//
// Kept as they are: loopback, private, link-local and the benchmark range of
// IPv4 (isLocalIP); "::", "::1", fe80::/10, fc00::/7 and IPv4-mapped local
// addresses of IPv6; "localhost", IPv4 literals used as hosts, and these six
// public names with all their sub-domains:
//   localhost, gstatic.com (the delay-test endpoint's domain),
//   github.com, githubusercontent.com, microsoft.com, windows.com.
// Also kept: host-shaped file names with a known extension ("config.yaml").
//
// Thread-safe: the placeholder maps are guarded by one mutex. Never logs.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velquora::diag {

// Placeholder kinds that are numbered and counted.
inline constexpr std::string_view kKindHost = "域名";
inline constexpr std::string_view kKindIP = "IP";

inline constexpr std::string_view kEmailPlaceholder = "<邮箱>";
inline constexpr std::string_view kCredentialPlaceholder = "<凭据>";
inline constexpr std::string_view kPathPlaceholder = "/<路径>";

class Sanitizer {
 public:
  // The sanitized text; an empty text stays empty.
  std::string Text(std::string_view text);
  // Text applied to each line, in order.
  std::vector<std::string> Lines(const std::vector<std::string>& lines);
  // Kind -> number of distinct values replaced so far (a copy).
  std::map<std::string, int> Mapping() const;

 private:
  std::string placeholder(std::string_view kind, std::string_view value);
  // Bearer tokens and named credentials, over the whole text.
  std::string credentials(std::string_view text);
  // E-mail addresses, web addresses, long hexadecimal strings, host names,
  // IPv4 and IPv6 addresses, over one piece of text.
  std::string piece(std::string_view p);
  std::string addresses(std::string_view p);
  std::string addressSteps(std::string_view p);

  mutable std::mutex mu_;
  std::map<std::string, int> counters_;
  std::map<std::string, std::string> seen_;  // kind + '\0' + lower-case value
};

// Whether a host (with or without ":port") is left in the clear.
bool keepHost(std::string_view host);
// Whether the text ends in "." and one of the file extensions that host-like
// names in our logs carry (exe, dll, json, yaml, metadb, ...).
bool looksLikeFileName(std::string_view text);
// The text before the last ":" when a decimal number follows it (and the
// colon is not the first byte); otherwise the text unchanged.
std::string_view stripPort(std::string_view text);
// Whether a dotted-quad IPv4 text is loopback, private, link-local, "this
// network" or the benchmark range; also true for a quad with a number above
// 255 (not an address at all). False when the text is not a dotted quad.
bool isLocalIP(std::string_view text);
// Whether an IPv6 text (no zone, no brackets) is one to keep: unspecified,
// loopback, link-local, unique-local, or an IPv4-mapped local address.
// False when the text is not an IPv6 address.
bool isLocalIPv6(std::string_view text);

}  // namespace velquora::diag
