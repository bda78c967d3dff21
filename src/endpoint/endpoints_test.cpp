/*
 * Checks how a subscription URL is spread over alternative hosts and how the endpoint record is
 * written to and read from JSON. The URL tests fill SubHosts and look at the returned candidates,
 * where the original URL must survive unchanged. The JSON test compares exact text, so field order
 * counts, and then decodes that text back to an equal value.
 */
#include "endpoint/endpoints.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velquora::endpoint {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(SubscribeURLCandidatesTest, MovesTheURLOntoEverySubHostThenKeepsItLast) {
  const std::string s = "https://panel.example/api/v1/client/subscribe?token=abc&x=1#frag";
  Endpoints e;
  // Six entries give four candidates, because the two blank ones drop out; the original makes
  // five. The first three take https from the subscription URL, while the fourth keeps its own
  // http and port 8080 but loses /ignored.
  e.SubHosts = {"bare.example", "slash.example/", "//proto.example", "http://full.example:8080/ignored",
                "  ", ""};
  auto got = e.SubscribeURLCandidates("  " + s + " ");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.back(), s);
  EXPECT_THAT(std::vector<std::string>(got.begin(), got.end() - 1),
              UnorderedElementsAre(
                  "https://bare.example/api/v1/client/subscribe?token=abc&x=1#frag",
                  "https://slash.example/api/v1/client/subscribe?token=abc&x=1#frag",
                  "https://proto.example/api/v1/client/subscribe?token=abc&x=1#frag",
                  "http://full.example:8080/api/v1/client/subscribe?token=abc&x=1#frag"));
}

TEST(SubscribeURLCandidatesTest, OwnHostIsNotRepeated) {
  Endpoints e;
  e.SubHosts = {"https://panel.example", "panel.example"};
  EXPECT_THAT(e.SubscribeURLCandidates("https://panel.example/s?token=1"),
              ElementsAre("https://panel.example/s?token=1"));
}

TEST(SubscribeURLCandidatesTest, DegenerateInputs) {
  Endpoints none;
  EXPECT_TRUE(none.SubscribeURLCandidates("  ").empty());
  EXPECT_THAT(none.SubscribeURLCandidates("https://p/s"), ElementsAre("https://p/s"));
  Endpoints some;
  some.SubHosts = {"alt.example"};
  // A URL without a usable host comes back alone, even though an alternative host is configured.
  EXPECT_THAT(some.SubscribeURLCandidates("no-host/path"), ElementsAre("no-host/path"));
  EXPECT_THAT(some.SubscribeURLCandidates("http://%zz/"), ElementsAre("http://%zz/"));
}

TEST(SubscribeURLCandidatesTest, OrderIsShuffled) {
  Endpoints e;
  for (int i = 0; i < 6; ++i) e.SubHosts.push_back("h" + std::to_string(i) + ".example");
  std::set<std::string> firsts;
  // Stops at the second distinct first entry; an evenly shuffled list of six would practically
  // never repeat one for 200 rounds.
  for (int i = 0; i < 200 && firsts.size() < 2; ++i) {
    firsts.insert(e.SubscribeURLCandidates("https://p.example/s").front());
  }
  EXPECT_GE(firsts.size(), 2u);
}

TEST(EndpointsJSONTest, RoundTripsAndOmitsEmptyOptionals) {
  Endpoints e;
  e.APIHosts = {"https://a"};
  e.IssuedAt = 5;
  EXPECT_EQ(EncodeEndpoints(e), R"({"api_hosts":["https://a"],"sub_hosts":[],"issued_at":5})");

  e.SubHosts = {"s"};
  e.Notice = "公告";
  // The 0, the false and the empty strings here leave no key in the expected text.
  e.Update = UpdateInfo{"1.0", 0, "https://u", false, ""};
  e.DNSRelay = DNSRelayInfo{"127.0.0.1", 1080, "", "", "8.8.8.8:53"};
  std::string text = EncodeEndpoints(e);
  EXPECT_EQ(text,
            R"({"api_hosts":["https://a"],"sub_hosts":["s"],"notice":"公告",)"
            R"("update":{"version":"1.0","url":"https://u"},)"
            R"("dns_relay":{"server":"127.0.0.1","port":1080,"dns":"8.8.8.8:53"},"issued_at":5})");
  auto back = DecodeEndpoints(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);

  // Wrong kinds fail at the top level and in nested objects alike; 1e99 is a float, and the last
  // stamp is 2^64-1, beyond int64_t.
  for (const char* bad : {"[]", R"({"api_hosts":"a"})", R"({"issued_at":"5"})",
                          R"({"update":{"force":"yes"}})", R"({"dns_relay":{"port":1e99}})",
                          R"({"issued_at":18446744073709551615})"}) {
    EXPECT_FALSE(DecodeEndpoints(bad)) << bad;
  }
}

}  // namespace
}  // namespace velquora::endpoint
