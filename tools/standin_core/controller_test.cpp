// The controller's request handling (without sockets), request parsing and
// the virtual adapter emulation's settings.
#include "standin_core/controller.h"

#include <gtest/gtest.h>

#include "standin_core/http_wire.h"
#include "standin_core/log_line.h"
#include "standin_core/tun.h"

namespace velquora::standin {
namespace {

// Builds the shared configuration. One node name has non-ASCII text and a space, another a slash,
// so the path tests depend on both. The select group starts on its first member, 香港 01, which is
// the selection that later checks compare against.
Config TestConfig() {
  std::vector<std::string> problems;
  auto cfg = ParseConfig(R"(
mode: rule
proxies:
  - {name: "香港 01", type: socks5, server: 127.0.0.1, port: 1}
  - {name: "a/b", type: http, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: 节点选择, type: select, proxies: ["香港 01", "a/b"]}
  - {name: auto, type: url-test, proxies: ["香港 01"]}
)",
                         &problems);
  EXPECT_TRUE(cfg && problems.empty());
  return *cfg;
}

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest()
      : engine_(TestConfig()),
        tun_(TUNConfig{}, TUNBehaviour{}),
        controller_(Controller::Deps{&engine_, &table_, &tun_, [] { return nlohmann::json{{"mixed-port", 7}}; }},
                    "s3cret", std::move(*Listen("127.0.0.1", 0))) {}

  HTTPReply Call(const std::string& method, const std::string& target, const std::string& body = "",
                 std::optional<std::string> auth = "Bearer s3cret") {
    RequestHead head{method, target, "HTTP/1.1", {}};
    if (auth) head.headers.emplace_back("authorization", *auth);
    return controller_.Handle(head, body, nullptr);
  }

  Engine engine_;
  ConnTable table_;
  TUNEmulator tun_;
  Controller controller_;
};

TEST_F(ControllerTest, EveryPathNeedsTheSecret) {
  const std::pair<const char*, const char*> requests[] = {
      {"GET", "/"},           {"GET", "/configs"},          {"PATCH", "/configs"},
      {"GET", "/proxies"},    {"PUT", "/proxies/节点选择"}, {"GET", "/proxies/auto/delay?timeout=1&url=x"},
      {"GET", "/connections"}, {"DELETE", "/connections"}, {"GET", "/no/such/path"},
  };
  // Near misses around "Bearer s3cret": no header, no token, one character short, one too many,
  // another case or scheme, and the bare secret. Each is tried on all nine requests, giving 81
  // refusals.
  const std::optional<std::string> wrong[] = {std::nullopt, "", "Bearer", "Bearer ", "Bearer s3cre",
                                              "Bearer s3cretx", "bearer s3cret", "Basic s3cret", "s3cret"};
  for (auto [method, path] : requests) {
    for (const auto& auth : wrong) {
      auto r = Call(method, path, "{\"mode\":\"global\"}", auth);
      EXPECT_EQ(r.status, 401) << method << " " << path << " with " << auth.value_or("<none>");
    }
    // Only "not 401" is asked for here, since some requests fail for other reasons once admitted,
    // such as the unknown path or the PUT with an empty body.
    EXPECT_NE(Call(method, path).status, 401) << method << " " << path;
  }
  // The accepted PATCH above has an empty body, so it must leave the mode alone as well.
  EXPECT_EQ(engine_.mode(), "rule");  // no unauthorised PATCH got through
}

// A server takes a target in the absolute form as its path, and the secret
// is still required.
TEST_F(ControllerTest, AbsoluteFormTargetsRouteByTheirPath) {
  EXPECT_EQ(Call("GET", "http://127.0.0.1:9090/configs").status, 200);
  EXPECT_EQ(Call("GET", "http://127.0.0.1:9090/proxies/" + PercentEncode("香港 01")).status, 200);
  EXPECT_EQ(Call("GET", "http://127.0.0.1:9090").status, 200);
  EXPECT_EQ(Call("GET", "http://127.0.0.1:9090/configs", "", std::nullopt).status, 401);
}

TEST_F(ControllerTest, NamesInPathsArePercentDecoded) {
  auto r = Call("GET", "/proxies/" + PercentEncode("香港 01"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["type"], "Socks5");
  // An escaped slash belongs to the name, not to the path.
  EXPECT_EQ(Call("GET", "/proxies/a%2Fb").status, 200);
  // These bytes decode to 节, the first character of the group's name. A prefix is no match, so the
  // answer is 404, whereas the malformed escape below is a bad request.
  EXPECT_EQ(Call("GET", "/proxies/%E8%8A%82").status, 404);
  EXPECT_EQ(Call("GET", "/proxies/%zz").status, 400);

  EXPECT_EQ(Call("PUT", "/proxies/" + PercentEncode("节点选择"), R"({"name":"a/b"})").status, 204);
  // The group began on 香港 01, so seeing a/b proves that the PUT took effect.
  EXPECT_EQ(engine_.Now("节点选择"), "a/b");
}

TEST_F(ControllerTest, SelectionAndDelayErrors) {
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
  };
  const std::string group = "/proxies/" + PercentEncode("节点选择");
  // Unknown names give 404. Names that exist but cannot be used as asked, and missing or malformed
  // arguments, give 400. The ftp URL is a well-formed argument that ParseHttpUrl refuses, so it
  // surfaces as a failed test with 503.
  const Case cases[] = {
      {"PUT", "/proxies/nope", R"({"name":"a/b"})", 404},
      {"PUT", group, R"({"name":"auto"})", 400},      // not a member
      {"PUT", "/proxies/auto", R"({"name":"香港 01"})", 400},  // not a selector
      {"PUT", group, "not json", 400},
      {"PUT", group, R"({"name":7})", 400},
      {"GET", "/proxies/nope/delay?timeout=100&url=http%3A%2F%2F127.0.0.1%2F", "", 404},
      {"GET", "/proxies/auto/delay?timeout=100", "", 400},
      {"GET", "/proxies/auto/delay?url=http%3A%2F%2F127.0.0.1%2F", "", 400},
      {"GET", "/proxies/auto/delay?timeout=-5&url=http%3A%2F%2F127.0.0.1%2F", "", 400},
      {"GET", "/proxies/auto/delay?timeout=100&url=ftp%3A%2F%2Fx%2F", "", 503},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(c.method, c.target, c.body).status, c.status) << c.method << " " << c.target << " " << c.body;
  }
  // None of the refused PUTs may have moved the selection from its starting member.
  EXPECT_EQ(engine_.Now("节点选择"), "香港 01");
}

TEST_F(ControllerTest, PatchConfigsChangesModeAndTUN) {
  EXPECT_EQ(Call("PATCH", "/configs", R"({"mode":"global"})").status, 204);
  EXPECT_EQ(engine_.mode(), "global");
  // A bad field rejects the whole request.
  EXPECT_EQ(Call("PATCH", "/configs", R"({"mode":"rule","tun":{"enable":"yes"}})").status, 400);
  EXPECT_EQ(Call("PATCH", "/configs", R"({"mode":"sideways"})").status, 400);
  EXPECT_EQ(engine_.mode(), "global");

  auto configs = nlohmann::json::parse(Call("GET", "/configs").body);
  EXPECT_EQ(configs["mode"], "global");
  EXPECT_EQ(configs["mixed-port"], 7);
  EXPECT_EQ(configs["tun"]["enable"], false);
}

TEST(HTTPWireTest, ParsesRequestHeads) {
  auto head = ParseRequestHead("GET http://127.0.0.1:8080/x?y=1 HTTP/1.1\r\nHost: a\r\nX-Empty:\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "http://127.0.0.1:8080/x?y=1");
  EXPECT_EQ(head->Header("host"), "a");
  EXPECT_EQ(head->Header("x-empty"), "");
  EXPECT_FALSE(head->Header("missing"));
  for (const char* bad : {"GET /\r\n\r\n", "GET / SPDY/3\r\n\r\n", "GET / HTTP/1.1\r\nno colon\r\n\r\n", "x"}) {
    EXPECT_FALSE(ParseRequestHead(bad)) << bad;
  }
}

TEST(HTTPWireTest, QueryValuesAndEscapes) {
  std::string q = "timeout=5000&url=http%3A%2F%2F127.0.0.1%3A8%2Fgenerate_204&name=a+b";
  EXPECT_EQ(QueryValue(q, "timeout"), "5000");
  EXPECT_EQ(QueryValue(q, "url"), "http://127.0.0.1:8/generate_204");
  EXPECT_EQ(QueryValue(q, "name"), "a b");
  EXPECT_FALSE(QueryValue(q, "missing"));
  EXPECT_EQ(PercentDecode("%E9%A6%99%E6%B8%AF+01"), "香港+01");
  for (const char* bad : {"%", "%4", "%G0", "abc%"}) EXPECT_FALSE(PercentDecode(bad)) << bad;
}

TEST(LogLineTest, TimesAreUtcCivilDates) {
  using namespace std::chrono;
  // The rows cover zero-padding of nanoseconds, a leap day, dropping 999 ms instead of rounding
  // up, and a time before the epoch. That last one is -1800 s, which must round down to the
  // previous day to give 23:30.
  struct Case {
    sys_time<nanoseconds> t;
    bool nanos;
    const char* want;
  } cases[] = {
      {sys_days{1970y / 1 / 1}, true, "1970-01-01T00:00:00.000000000Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 700ns, true, "2024-02-29T23:59:59.000000700Z"},
      {sys_days{2026y / 12 / 31} + 12h + 999ms, false, "2026-12-31T12:00:00Z"},
      {sys_days{1969y / 12 / 31} + 23h + 30min, false, "1969-12-31T23:30:00Z"},
  };
  for (const Case& c : cases) {
    // The cast fits each value to the platform clock's own tick. 700 ns survives a 100 ns tick as
    // exactly 7 ticks.
    EXPECT_EQ(Rfc3339Utc(time_point_cast<system_clock::duration>(c.t), c.nanos), c.want);
  }
}

TEST(TUNBehaviourTest, ReadsTheVariable) {
  struct Case {
    const char* text;
    bool valid;
    bool fail;
    int delay_ms;
    const char* reason;
  };
  const Case cases[] = {
      {nullptr, true, false, 0, ""},
      {"ok", true, false, 0, ""},
      {"ok:1500", true, false, 1500, ""},
      {"fail:Cannot create file when that file already exists.", true, true, 0,
       "Cannot create file when that file already exists."},
      {"ok:", false, false, 0, ""},
      {"ok:1x", false, false, 0, ""},
      {"maybe", false, false, 0, ""},
  };
  for (const Case& c : cases) {
    auto b = ParseTUNBehaviour(c.text);
    ASSERT_EQ(b.has_value(), c.valid) << (c.text ? c.text : "<unset>");
    if (!b) continue;
    EXPECT_EQ(b->fail, c.fail);
    EXPECT_EQ(b->delay.count(), c.delay_ms);
    EXPECT_EQ(b->reason, c.reason);
  }
}

}  // namespace
}  // namespace velquora::standin
