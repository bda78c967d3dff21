#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace velquora::buildinfo {
namespace {

using Strings = std::vector<std::string>;

}  // namespace

void PrintTo(const DNSRelayInfo& r, std::ostream* os) {
  *os << "{" << r.Server << ", " << r.Port << ", [" << r.User << "], [" << r.Pass << "], " << r.DNS
      << "}";
}

namespace {

TEST(SplitCleanTest, TrimsAndDropsEmptyPieces) {
  struct Case {
    std::string in;
    Strings want;
  } cases[] = {
      {" a , , b,, ", {"a", "b"}},
      {"", {}},
      {",", {}},
      {"   ", {}},
      {"https://a.example/x.json", {"https://a.example/x.json"}},
      {"\thttps://a\n,https://b\u3000", {"https://a", "https://b"}},
      {"b,a,b", {"b", "a", "b"}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(SplitClean(tc.in), tc.want) << "[" << tc.in << "]";
  }
}

TEST(RelaySpecTest, ParsesBothFormsAndRejectsMalformedOnes) {
  struct Case {
    std::string text;
    std::optional<DNSRelayInfo> want;
  } cases[] = {
      {"10.0.0.1:1080|8.8.8.8:53", DNSRelayInfo{"10.0.0.1", 1080, "", "", "8.8.8.8:53"}},
      {"10.0.0.1:45678:user012345:pass012345|8.8.8.8:53",
       DNSRelayInfo{"10.0.0.1", 45678, "user012345", "pass012345", "8.8.8.8:53"}},
      // White space around the value and the DNS part goes; around the
      // credentials it stays (except at the very end of the part before the
      // bar, which is trimmed as a whole).
      {"  10.0.0.1:1080: us er : pw |  1.1.1.1:53 \n",
       DNSRelayInfo{"10.0.0.1", 1080, " us er ", " pw", "1.1.1.1:53"}},
      {"10.0.0.1:65535|8.8.8.8:53", DNSRelayInfo{"10.0.0.1", 65535, "", "", "8.8.8.8:53"}},
      {"10.0.0.1:1|8.8.8.8:53", DNSRelayInfo{"10.0.0.1", 1, "", "", "8.8.8.8:53"}},
      // Empty credentials are allowed; only the server and DNS must be there.
      {"h:80::|d:53", DNSRelayInfo{"h", 80, "", "", "d:53"}},
      // The DNS part is cut at the first bar only.
      {"h:80|d:53|x", DNSRelayInfo{"h", 80, "", "", "d:53|x"}},
      {"10.0.0.1:1080", std::nullopt},
      {"10.0.0.1:1080:user:pass", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"10.0.0.1:0|8.8.8.8:53", std::nullopt},
      {"10.0.0.1:65536|8.8.8.8:53", std::nullopt},
      {"10.0.0.1:http|8.8.8.8:53", std::nullopt},
      {"10.0.0.1:-1|8.8.8.8:53", std::nullopt},
      {"10.0.0.1: 80|8.8.8.8:53", std::nullopt},
      {"10.0.0.1:0080|8.8.8.8:53", DNSRelayInfo{"10.0.0.1", 80, "", "", "8.8.8.8:53"}},
      {"10.0.0.1:99999999999|8.8.8.8:53", std::nullopt},
      {"10.0.0.1|8.8.8.8:53", std::nullopt},
      {"10.0.0.1:80:user|8.8.8.8:53", std::nullopt},
      {"10.0.0.1:80:u:p:x|8.8.8.8:53", std::nullopt},
      {"h:80:::|d:53", std::nullopt},
      {"10.0.0.1:80| \t ", std::nullopt},
      {":80|8.8.8.8:53", std::nullopt},
      {"|8.8.8.8:53", std::nullopt},
  };
  for (const auto& tc : cases) {
    auto got = ParseRelay(tc.text);
    ASSERT_EQ(got.has_value(), tc.want.has_value()) << "[" << tc.text << "]";
    if (got) {
      EXPECT_EQ(*got, *tc.want) << "[" << tc.text << "]";
    }
  }
}

// Holds for every build, sandbox or deployment: the configure step fills in
// usable values.
TEST(BuildValuesTest, EveryBuildIsConfigured) {
  EXPECT_FALSE(kVersion.empty());
  EXPECT_TRUE(Configured());
  EXPECT_EQ(kEndpointKey.size(), 44u);
  for (const auto& url : Sources()) EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_FALSE(FallbackHosts().empty());
  EXPECT_TRUE(Relay().has_value());
  EXPECT_TRUE(kConnectivityCheckURL.starts_with("http://"));
}

// The sandbox's CA and IP-echo services never reach a deployment build, even
// if a value slipped past the configure-time guard.
TEST(BuildValuesTest, SandboxOnlySettingsAreIgnoredByDeploymentBuilds) {
  EXPECT_EQ(SandboxOnly(" /tmp/ca.pem ", false), "/tmp/ca.pem");
  EXPECT_EQ(SandboxOnly("/tmp/ca.pem", true), "");
  if (kDeployment) {
    EXPECT_EQ(TrustedCAFile(), "");
    EXPECT_EQ(ProbeProviders(), "");
  } else {
    EXPECT_TRUE(TrustedCAFile().ends_with("ca.pem")) << TrustedCAFile();
    EXPECT_FALSE(ProbeProviders().empty());
  }
}

}  // namespace
}  // namespace velquora::buildinfo
