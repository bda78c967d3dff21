// The node relays and the IP-echo service together: curl, as the client,
// reaches the echo service through each relay and must be seen at the
// relay's exit address.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sandbox/echo_service.h"
#include "sandbox/relay.h"
#include "sandbox/test_curl.h"

namespace velquora::sandbox {
namespace {

using nlohmann::json;

using testing::Curl;

TEST(EchoIdentity, LoopbackSourcesMapToDistinctDocumentationAddresses) {
  struct Case {
    const char* source;
    const char* ip;
    const char* code;
  } cases[] = {
      {"127.0.0.1", "203.0.113.10", "CN"},  // the direct path
      {"127.0.0.2", "192.0.2.2", "HK"},
      {"127.0.0.3", "198.51.100.3", "JP"},
      {"127.0.0.4", "203.0.113.4", "SG"},
      {"127.0.0.8", "192.0.2.8", "HK"},  // places repeat, addresses do not
      {"10.1.2.3", "203.0.113.10", "CN"},
      {"127.0.0.x", "203.0.113.10", "CN"},
  };
  for (const auto& c : cases) {
    EchoIdentity id = IdentityFor(c.source);
    EXPECT_EQ(id.ip, c.ip) << c.source;
    EXPECT_EQ(id.code, c.code) << c.source;
  }
}

// Pairs each body format with the parser meant to read it, so a change on either side breaks here.
// The plain /ip format carries no place, hence its empty country, and an unknown path yields an
// empty body.
TEST(EchoService, EveryShapeParsesWithTheProbersParser) {
  EchoIdentity id = IdentityFor("127.0.0.2");
  struct Case {
    const char* path;
    netcheck::Parser parse;
    const char* country;
  } cases[] = {
      {"/status-location", netcheck::ParseStatusAndLocation, "香港"},
      {"/ip", netcheck::ParseIPOnly, ""},
      {"/ip-success-country", netcheck::ParseIPSuccessCountry, "香港"},
      {"/ip-country", netcheck::ParseIPCountry, "香港"},
  };
  for (const auto& c : cases) {
    auto info = c.parse(EchoBody(c.path, id));
    ASSERT_TRUE(info) << c.path;
    EXPECT_EQ(info->IP, "192.0.2.2") << c.path;
    EXPECT_EQ(info->Country, c.country) << c.path;
  }
  EXPECT_EQ(EchoBody("/nope", id), "");
}

TEST(EchoService, ProberSeesTheDirectIdentityAndUnknownPathsAre404) {
  auto echo = EchoService::Start();
  ASSERT_TRUE(echo) << echo.error().text();
  netcheck::Prober prober(std::nullopt, (*echo)->DirectProviders());
  auto info = prober.Probe(*base::Context::Background(), 0);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->Display(), "203.0.113.10 · 中国");

  // The body goes to /dev/null and -w prints the status, so out holds nothing but the code.
  auto [code, out] = Curl({"-o", "/dev/null", "-w", "%{http_code}", (*echo)->URL() + "/missing"});
  EXPECT_EQ(out, "404");
}

// An empty user means an open relay. The address in exit is both set on the relay and used to work
// out the expected identity.
struct RelayCase {
  const char* name;
  RelayKind kind;
  const char* exit;
  const char* user;
  const char* password;
};

class RelayExit : public ::testing::TestWithParam<RelayCase> {};

TEST_P(RelayExit, CurlThroughTheRelayIsSeenAtItsExitAddress) {
  const RelayCase& c = GetParam();
  auto echo = EchoService::Start();
  ASSERT_TRUE(echo);
  RelayOptions ro;
  ro.kind = c.kind;
  ro.exit_address = c.exit;
  ro.user = c.user;
  ro.password = c.password;
  // Atomic because the callback can run on a relay's connection thread, and declared before the
  // relay so that it outlives it.
  std::atomic<uint64_t> reported_down{0};
  ro.on_traffic = [&](uint64_t, uint64_t down) { reported_down += down; };
  auto relay = Relay::Start(ro);
  ASSERT_TRUE(relay) << relay.error().text();

  std::string proxy = (c.kind == RelayKind::Socks5 ? "socks5://127.0.0.1:" : "http://127.0.0.1:") +
                      std::to_string((*relay)->port());
  std::vector<std::string> args = {"--proxy", proxy};
  // For a plain http URL curl would otherwise send the proxy an ordinary GET instead of the
  // CONNECT this relay kind expects.
  if (c.kind == RelayKind::HTTPConnect) args.push_back("--proxytunnel");
  // curl splits this at the first colon, so node:pw:3 still means user node with password pw:3.
  if (*c.user) args.insert(args.end(), {"--proxy-user", std::string(c.user) + ":" + c.password});
  args.push_back((*echo)->URL() + "/ip-country");

  auto [code, out] = Curl(args);
  ASSERT_EQ(code, 0) << out;
  json body = json::parse(out);
  EchoIdentity want = IdentityFor(c.exit);
  EXPECT_EQ(body["ip"], want.ip);
  EXPECT_EQ(body["country"], want.code);
  (*relay)->Stop();  // joins the connection threads: the counts are final
  EXPECT_GT((*relay)->BytesUp(), 0u);
  // At least, not equal: the response headers travel through the relay along with the body in out.
  EXPECT_GE((*relay)->BytesDown(), out.size());
  EXPECT_EQ(reported_down.load(), (*relay)->BytesDown());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RelayExit,
    ::testing::Values(RelayCase{"socks_open", RelayKind::Socks5, "127.0.0.2", "", ""},
                      RelayCase{"socks_auth", RelayKind::Socks5, "127.0.0.3", "node", "pw:3"},
                      RelayCase{"http_open", RelayKind::HTTPConnect, "127.0.0.4", "", ""},
                      RelayCase{"http_auth", RelayKind::HTTPConnect, "127.0.0.5", "node", "pw5"}),
    [](const auto& info) { return std::string(info.param.name); });

// The refusals are judged by curl's exit status: 97 is its proxy handshake error, and 56, a
// receive failure, is what it returns when a CONNECT is turned down. Neither tells a bad password
// from a dead target, so the right credentials are used in the dead target cases to get past
// authentication.
TEST(Relay, RefusesWrongCredentialsMissingAuthAndDeadTargets) {
  auto echo = EchoService::Start();
  ASSERT_TRUE(echo);
  RelayOptions socks;
  socks.exit_address = "127.0.0.2";
  socks.user = "u";
  socks.password = "p";
  auto s = Relay::Start(socks);
  ASSERT_TRUE(s);
  // Copies the exit address and credentials too, so both kinds face the same cases.
  RelayOptions http = socks;
  http.kind = RelayKind::HTTPConnect;
  auto h = Relay::Start(http);
  ASSERT_TRUE(h);
  std::string sp = "socks5://127.0.0.1:" + std::to_string((*s)->port());
  std::string hp = "http://127.0.0.1:" + std::to_string((*h)->port());
  std::string url = (*echo)->URL() + "/ip";
  // A port nothing listens on: the relay's own listener, now closed.
  auto dead = Relay::Start({});
  ASSERT_TRUE(dead);
  std::string dead_url = "http://127.0.0.1:" + std::to_string((*dead)->port()) + "/";
  (*dead)->Stop();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int curl_exit;
  } cases[] = {
      {"socks wrong password", {"--proxy", sp, "--proxy-user", "u:x", url}, 97},
      {"socks no auth offered", {"--proxy", sp, url}, 97},
      {"socks dead target", {"--proxy", sp, "--proxy-user", "u:p", dead_url}, 97},
      {"http wrong password", {"--proxytunnel", "--proxy", hp, "--proxy-user", "u:x", url}, 56},
      {"http no auth", {"--proxytunnel", "--proxy", hp, url}, 56},
      {"http dead target", {"--proxytunnel", "--proxy", hp, "--proxy-user", "u:p", dead_url}, 56},
  };
  for (auto& c : cases) {
    auto [code, out] = Curl(c.args);
    EXPECT_EQ(code, c.curl_exit) << c.name << ": " << out;
  }
  // Refused attempts must leave the counters at zero, so handshake bytes and error replies do not
  // count as carried traffic.
  EXPECT_EQ((*s)->BytesDown() + (*h)->BytesDown(), 0u);
}

}  // namespace
}  // namespace velquora::sandbox
