// Large profiles, as some services hand out: many nodes, a dozen groups that
// each list every node, and thousands of rules. The benchmarks and the
// large-profile end-to-end test use them at 200, 2,000 and 10,000 nodes.
//
// Nodes point at the given servers in turn (the sandbox's relays, for a
// profile that connects and whose delay tests reach something), so node i
// reaches servers[i % size]. Names are unique and read like a service's
// ("0042 香港 IPLC 02"), with a few wider characters mixed in.
#pragma once

#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace velquora::sandbox {

struct LargeProfileOptions {
  int nodes = 200;
  int groups = 12;  // the selection and automatic groups included
  int rules = 3000;
  // Empty: every node points at 127.0.0.1:1, where nothing listens.
  std::vector<NodeInfo> servers;
  // The automatic group's test address.
  std::string test_url = "http://127.0.0.1:1/generate_204";
};

// The name of node i in a large profile.
std::string LargeProfileNodeName(int i);

// The profile as YAML text. Its first group is "节点选择" (select), listing
// "自动选择" (url-test over every node) and then every node; the other groups
// (select) list every node.
std::string LargeProfile(const LargeProfileOptions& o);

}  // namespace velquora::sandbox
