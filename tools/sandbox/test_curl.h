// curl as the client in the sandbox's tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "platform/process.h"

namespace velquora::sandbox::testing {

// Runs curl quietly with the given arguments, ignoring proxies from the
// environment; returns (exit status, standard output and error).
inline std::pair<int, std::string> Curl(std::vector<std::string> args) {
  platform::ProcessOptions po;
  po.exe = "/usr/bin/curl";
  po.args = {"-s", "--max-time", "20", "--proxy", ""};  // a later --proxy wins
  po.args.insert(po.args.end(), args.begin(), args.end());
  auto r = platform::RunProcess(*base::Context::Background(), po);
  if (!r) return {-1, r.error().text()};
  return {r->exit_code, r->output};
}

}  // namespace velquora::sandbox::testing
