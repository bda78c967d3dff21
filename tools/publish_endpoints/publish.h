// publish_endpoints: produces the encrypted endpoint distribution file that
// the client's resolver downloads, from a payload JSON
//   {"api":[panel origins],"sub":[subscription hosts],"notice":"...",
//    "update":{"version","version_code","url","force","note"}}
// under the deployment's endpoint key (and optional signing fingerprint).
//
// Used by operators and by the sandbox service. The key is read from a file
// or the environment, never from the command line (where other users of the
// machine could read it), and is never printed. Every file produced is
// opened again with the resolver's own parser before it is written.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velquora::publish_endpoints {

struct Options {
  std::string key_text;     // exactly as the client is built with it
  std::string fingerprint;  // hex, may be empty
  int64_t issued_at = 0;    // must grow with every publication
};

// The distribution file's text. Fails when the payload would be rejected by
// the client (not JSON, no panel host).
base::Result<std::string> Publish(std::string_view payload_json, const Options& options);

// The command line:
//   publish_endpoints --key-file PATH [--fingerprint HEX] [--issued-at N]
//                     [--in PAYLOAD.json] [--out FILE]
// The key may come from the environment variable VQ_ENDPOINT_KEY instead of
// --key-file. --in and --out default to standard input and output; the stamp
// defaults to the current Unix time. Returns the exit status.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err);

}  // namespace velquora::publish_endpoints
