// The tests' side of the client helper: reads its output (its log lines
// included) up to the line "ready <pid> <port>" it prints once the core runs
// under its supervisor.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"

namespace velquora::core::testhelper {

// The "ready …" line without its newline; empty (and a test failure) when
// the helper ends first.
inline std::string ReadReadyLine(platform::Process& client) {
  std::string out;
  char buf[512];
  for (;;) {
    size_t at = out.find("ready ");
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      return out.substr(at, out.find('\n', at) - at);
    }
    auto n = client.ReadOutput(buf, sizeof buf);
    if (!n || *n == 0) {
      ADD_FAILURE() << "client ended: " << out;
      return "";
    }
    out.append(buf, *n);
  }
}

}  // namespace velquora::core::testhelper
