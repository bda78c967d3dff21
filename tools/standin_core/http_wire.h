// Small pieces of HTTP/1.1 on the wire: request heads, percent-decoding and
// query strings. Shared by the mixed listener's HTTP side and the
// controller. No I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/trim.h"

namespace velquora::standin {

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // as received

  // First value of a header, compared case-insensitively.
  std::optional<std::string> Header(std::string_view name) const;
};

// `text` is everything up to and including the blank line.
base::Result<RequestHead> ParseRequestHead(std::string_view text);

// "%E8%8A%82" -> bytes; "+" stays "+" in paths. Fails on a broken escape.
base::Result<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);
std::string PercentEncode(std::string_view s);

// Value of `key` in "a=1&b=2" (decoded), nullopt when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

}  // namespace velquora::standin
