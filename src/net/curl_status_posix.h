// Internal to the libcurl backend: how libcurl result codes map onto the
// client's error kinds. Kept apart so the mapping can be tested directly.
#pragma once

#include "net/http_client.h"

namespace velquora::net::detail {

// The kind of a failed transfer's CURLcode (given as int to keep curl types
// out of this header).
ErrorKind KindOfCurlCode(int code);

}  // namespace velquora::net::detail
