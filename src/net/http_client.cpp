// Backend-independent parts of the HTTP client: error classification.
#include "net/http_client.h"

namespace velquora::net {

ErrorKind Classify(const base::Error& err) {
  if (const auto* t = err.As<TransportError>()) return t->kind;
  return ErrorKind::kOther;
}

}  // namespace velquora::net
