// Delay test: one plain-HTTP GET through an outbound, timed from the start of
// the dial to the response's status line.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "standin_core/dial.h"

namespace velquora::standin {

struct HTTPURL {
  std::string host;
  int port = 80;
  std::string path = "/";
};

// Accepts "http://host[:port][/path]"; https and other schemes fail.
base::Result<HTTPURL> ParseHTTPURL(std::string_view url);

// Milliseconds (at least 1) until the server's status line arrived. Fails
// with IOTimeout() (wrapped) when `timeout` passes first.
base::Result<int> MeasureDelay(const Outbound& out, const HTTPURL& url, std::chrono::milliseconds timeout,
                               const Waker* waker);

}  // namespace velquora::standin
