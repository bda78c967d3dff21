// The configuration rewrite's output read by libyaml: for a corpus of
// generated profiles it must parse, and to exactly the data our own parser
// sees in it.
#include <gtest/gtest.h>

#include "core/rewrite.h"
#include "yaml/testing/libyaml_model.h"
#include "yaml/testing/model.h"
#include "yaml/testing/profile_gen.h"
#include "yaml/yaml.h"

namespace velquora::core {
namespace {

using yaml::testing::LibyamlModel;
using yaml::testing::ProfileGenerator;

TEST(RewriteLibyaml, OutputParsesToTheSameDataInBothParsers) {
  const TUNOptions tun{"", {}};
  const DNSRelayOptions relay{"relay.example.net", 1080, "user", "p:w #1", "8.8.8.8:53"};
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    std::string in = ProfileGenerator(ProfileGenerator::Random(seed)).Generate();
    auto out = Rewrite(in, "127.0.0.1:9090", "000123", 7890, seed % 2 ? &tun : nullptr,
                             seed % 3 ? &relay : nullptr);
    ASSERT_TRUE(out) << "seed " << seed << ": " << out.error().text();
    auto ours = yaml::Parse(*out);
    ASSERT_TRUE(ours) << "seed " << seed << ": " << ours.error().text();
    auto theirs = LibyamlModel::Parse(*out);
    ASSERT_TRUE(theirs) << "seed " << seed << "\n" << *out;
    EXPECT_EQ(yaml::testing::StreamModel(*ours), *theirs) << "seed " << seed << "\n" << *out;
    EXPECT_EQ((*theirs)[0]["secret"], "000123") << "seed " << seed;
  }
}

}  // namespace
}  // namespace velquora::core
