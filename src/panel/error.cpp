/*
 * Builds panel errors whose typed payload carries status and detail beside the message.
 */
#include "panel/error.h"

namespace velquora::panel {

base::Error MakeError(std::string message, int http_code, std::string detail) {
  // Copied, not moved, because the next line still needs message.
  Error payload{message, http_code, std::move(detail)};
  return base::Error(std::move(message)).WithPayload(std::move(payload));
}

base::Error MakeWrappedError(std::string message, int http_code, std::string detail,
                             const base::Error& cause) {
  Error payload{message, http_code, std::move(detail)};
  return base::Error::Wrapping(std::move(message), {cause}).WithPayload(std::move(payload));
}

std::string Excerpt(std::string_view body, size_t limit) {
  if (body.size() <= limit) return std::string(body);
  // The limit counts bytes, and the ellipsis comes on top of it.
  std::string out(body.substr(0, limit));
  out += "…";
  return out;
}

}  // namespace velquora::panel
