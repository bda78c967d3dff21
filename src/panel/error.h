// The panel's error value.
//
// Every failure of a panel operation (transport, HTTP status, envelope, local
// checks) is a base::Error whose text is the user-facing message alone, with
// no module prefix, carrying an Error payload. Callers recognise a panel
// failure with base::As<panel::Error>(err) and read HTTPCode (401, 403, the
// range below 500); Detail holds diagnostic context (URL, body excerpt) and is
// never part of the text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velquora::panel {

struct Error {
  std::string Message;
  int HTTPCode = 0;  // 0: no response, or a local failure
  std::string Detail;
};

// A base::Error with text `message` and the payload {message, http_code, detail}.
base::Error MakeError(std::string message, int http_code = 0, std::string detail = {});

// Same, recording `cause` as the wrapped error (Is() finds e.g. Canceled()
// through it) while the text stays `message`.
base::Error MakeWrappedError(std::string message, int http_code, std::string detail,
                             const base::Error& cause);

// The panel payload of err, or nullptr when err is not a panel failure.
inline const Error* AsError(const base::Error& err) { return base::As<Error>(err); }

// The body quoted in a Detail: at most `limit` bytes, followed by "…" when
// something was cut.
std::string Excerpt(std::string_view body, size_t limit = 300);

}  // namespace velquora::panel
