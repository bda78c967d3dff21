// What a downloaded profile must be before it may replace the cached one.
#include <gtest/gtest.h>

#include "app/account_rules.h"

namespace velquora::app {
namespace {

// The anchor case passes only if the alias is resolved before the list check. The cut-off flow
// fails in parsing, while "proxies: []" is a list and fails for having no items.
TEST(CheckProfileTest, OnlyAMappingWithNodesPasses) {
  struct Case {
    const char* what;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"profile with a node", "mixed-port: 7890\nproxies:\n  - {name: a, type: ss}\n", true},
      {"nodes behind an anchor", "base: &p\n  - {name: a}\nproxies: *p\n", true},
      {"landing page", "<!DOCTYPE html><html><body>欢迎</body></html>", false},
      {"Base64 node list", "c3M6Ly9ZV1Z6TFRJMU5pMW5ZMjA2Y0dGemN3QDEyNy4wLjAuMTo4Mzg4Izxub2RlPg==", false},
      {"no nodes", "mixed-port: 7890\nproxies: []\n", false},
      {"proxies is not a list", "proxies: none\n", false},
      {"body cut off inside a flow", "proxies:\n  - {name: a, type: s", false},
      {"a list at the top", "- proxies\n", false},
      {"empty", "", false},
  };
  // All cases share this one line, so the printed label is what tells which body failed.
  for (const auto& c : cases) EXPECT_EQ(CheckProfile(c.body).has_value(), c.ok) << c.what;
}

}  // namespace
}  // namespace velquora::app
