// Sanitizer: hides credentials, e-mail addresses, host names, public IP
// addresses, URL paths and the user's home folder in the texts that go into
// a diagnostic report.
//
// The report is what a user pastes into a public ticket or a chat, so
// whatever survives here is published. One Sanitizer serves one report, so
// that the same value always gets the same numbered placeholder ("<域名1>",
// "<IP2>") throughout it and a reader can still tell which lines point at the
// same place. E-mail addresses ("<邮箱>") and credentials ("<凭据>") are
// neither numbered nor counted; a URL's path, query and fragment become
// "/<路径>"; the home folder becomes "~".
//
// Texts are scanned in a fixed order, each step on the result of the one
// before, so a URL's host is counted once and a placeholder, which has no
// dot, is never matched again:
//   1. "Bearer …" and "Basic …" authorisation values;
//   2. named credentials: a key that names a secret (token, access_token,
//      api_key, X-Api-Key, password, passwd, secret, auth_data, username,
//      cookie, …; matched by its parts, so "monkey" is no key) followed by
//      "=", ":", "\": \"" or an escaped-JSON separator, whatever character
//      stood before it; a quoted value goes whole, an unquoted one up to white
//      space, "&" or a closing mark that ends the field;
//   3. web addresses of any scheme, upper case too: user info becomes
//      "<凭据>@", the host its placeholder (kept hosts keep their name), the
//      path and query "/<路径>" whatever the host;
//   4. e-mail addresses;
//   5. the home folder: "C:\Users\<name>", "/home/<name>", "/Users/<name>"
//      and the home directory handed to the constructor;
//   6. UUIDs, hexadecimal runs of 24 or more and mixed letter-digit runs of
//      24 or more, also after "_" or "-" ("sid_0123…");
//   7. host names (a path or query right after a replaced host goes too);
//   8. IPv4; 9. IPv6.
// Every step is a single forward scan or a Boost.Regex whose every
// repetition is bounded or possessive, so the time is linear in the text on
// any input; there is no piece limit that could split a match.
//
// Kept as they are: loopback, private, link-local and the benchmark range of
// IPv4 (IsLocalIP); "::", "::1", fe80::/10, fc00::/7 and IPv4-mapped local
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
inline constexpr std::string_view kHomePlaceholder = "~";

class Sanitizer {
 public:
  // home: the user's home directory, replaced by "~" wherever it appears
  // (besides the usual home folder shapes); "" for none.
  explicit Sanitizer(std::string home = {});

  // The sanitized text; an empty text stays empty.
  std::string Text(std::string_view text);
  // The lines sanitized as one text, so that a value a line break split from
  // its name is still found; returns the resulting lines.
  std::vector<std::string> Lines(const std::vector<std::string>& lines);
  // Kind -> number of distinct values replaced so far (a copy).
  std::map<std::string, int> Mapping() const;

 private:
  std::string placeholder(std::string_view kind, std::string_view value);
  // Steps 1 and 2, which may span line breaks, and steps 3 to 9.
  std::string credentialSteps(std::string_view text);
  std::string addressSteps(std::string_view text);
  std::string webAddresses(std::string_view text);
  std::string hostNames(std::string_view text);
  std::string hostOf(std::string_view host);

  std::string home_;
  mutable std::mutex mu_;
  std::map<std::string, int> counters_;
  std::map<std::string, std::string> seen_;  // kind + '\0' + lower-case value
};

// Whether a key (a query, form, header, JSON or YAML field name) names a
// secret: one of its parts, split at "_", "-", "." and lower-to-upper case
// changes, is token, secret, password, passwd, pwd, auth, authorization,
// credential, apikey, cookie, …, or its last part is key, user, username,
// pass, session, sid or sign.
bool NamesSecret(std::string_view key);
// Whether a host (with or without ":port") is left in the clear.
bool KeepHost(std::string_view host);
// Whether the text ends in "." and one of the file extensions that host-like
// names in our logs carry (exe, dll, json, yaml, metadb, ...).
bool LooksLikeFileName(std::string_view text);
// The text before the last ":" when a decimal number follows it (and the
// colon is not the first byte); otherwise the text unchanged.
std::string_view StripPort(std::string_view text);
// Whether a dotted-quad IPv4 text is loopback, private, link-local, "this
// network" or the benchmark range; also true for a quad with a number above
// 255 (not an address at all). False when the text is not a dotted quad.
bool IsLocalIP(std::string_view text);
// Whether an IPv6 text (no zone, no brackets) is one to keep: unspecified,
// loopback, link-local, unique-local, or an IPv4-mapped local address.
// False when the text is not an IPv6 address.
bool IsLocalIPv6(std::string_view text);

}  // namespace velquora::diag
