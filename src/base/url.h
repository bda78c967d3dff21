// URL parsing and query encoding with the rules of the web's common URL
// libraries: a strict-enough parse that rejects control characters, bad
// percent escapes, bad ports and bad host characters; re-serialisation that
// keeps the original escaping of path and fragment when it is valid; query
// strings parsed leniently (malformed pairs are dropped) and encoded with
// sorted keys.
//
// Used wherever a URL from outside (panel hosts, subscription links, the
// distribution file) is taken apart or rebuilt. No I/O.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velquora::base {

struct URL {
  std::string Scheme;  // lower case, without ":"
  std::string Opaque;  // "mailto:x" style remainder when there is no "//"
  std::optional<std::string> User;  // decoded user information, without "@"
  std::string Host;    // host or host:port ("[::1]:80" for IPv6)
  std::string Path;    // decoded path
  std::string RawPath; // original escaped path when it differs from the default escaping
  bool ForceQuery = false;
  std::string RawQuery;
  std::string Fragment;     // decoded fragment
  std::string RawFragment;  // original escaped fragment when it differs

  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The host without port or IPv6 brackets.
  std::string Hostname() const;
  // The port after the host, or "".
  std::string Port() const;
  std::string String() const;
};

// Parses an absolute or relative URL. Failure texts start with "url: ".
Result<URL> ParseURL(std::string_view raw);

// Query component escaping: space becomes "+", everything but A-Z a-z 0-9
// "-_.~" is percent-encoded.
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Path segment escaping ("/" is encoded too).
std::string PathEscape(std::string_view s);

// key -> values in order of appearance.
using QueryValues = std::map<std::string, std::vector<std::string>>;
// Splits at "&"; pairs with ";" or a bad escape are dropped.
QueryValues ParseQuery(std::string_view raw);
// Keys sorted, values in order, both query-escaped.
std::string EncodeQuery(const QueryValues& values);

}  // namespace velquora::base
