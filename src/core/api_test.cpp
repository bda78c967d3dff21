/*
 * Checks the parsers on literal JSON first, then runs API against an HTTP server inside the test
 * process. FakeController records each request before answering, so the tests can check both what
 * API returned and what it sent. A test has to give API the fake's port and the secret the fake
 * expects before an ordinary answer can come back.
 */
#include "core/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "httpserver/http_server.h"

namespace velquora::core {
namespace {

using httpserver::Request;
using httpserver::Response;

// Covers the three outcomes of the choice: GLOBAL's order, the smallest name, and no group at all.
// The lower-case "selector" in the second case also checks that the type is matched without regard
// to case.
TEST(MainGroup, SelectionRules) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<std::string> want;
  } cases[] = {
      {"GLOBAL lists DIRECT, a selector, then an automatic group",
       R"({"proxies":{
          "GLOBAL":{"name":"GLOBAL","type":"Selector","now":"DIRECT","all":["DIRECT","节点选择","自动选择"]},
          "DIRECT":{"name":"DIRECT","type":"Direct"},
          "自动选择":{"name":"自动选择","type":"URLTest","all":["a"]},
          "节点选择":{"name":"节点选择","type":"Selector","now":"a","all":["自动选择","a"]},
          "a":{"name":"a","type":"Socks5"}}})",
       "节点选择"},
      {"no GLOBAL: smallest selector name",
       R"({"proxies":{"B":{"type":"Selector","all":[]},"A":{"type":"selector","all":[]}}})", "A"},
      {"GLOBAL names no selector: fall back to the smallest",
       R"({"proxies":{"GLOBAL":{"type":"Selector","all":["DIRECT","U"]},"U":{"type":"URLTest"},
          "Z":{"type":"Selector"},"M":{"type":"Selector"}}})",
       "M"},
      {"no selector at all", R"({"proxies":{"GLOBAL":{"type":"Selector","all":["u"]},"u":{"type":"URLTest"}}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto g = ParseMainGroup(c.json);
    ASSERT_TRUE(g) << c.name << ": " << g.error().text();
    // Presence is compared before the name, so the dereference below is reached only when a group
    // exists.
    ASSERT_EQ(g->has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ((*g)->Name, *c.want) << c.name;
    }
  }
}

// Covers the member list: order, a name without an entry, and the three inputs of Usable(), namely
// a zero delay, no delay and alive=false.
TEST(MainGroup, NodesDelaysAndUsability) {
  auto g = ParseMainGroup(R"({"proxies":{
      "G":{"name":"G","type":"Selector","now":"n1","all":["auto","n1","missing","n2","n3"]},
      "auto":{"name":"auto","type":"URLTest","now":"n2","all":["n1","n2"]},
      "n1":{"name":"n1","type":"Shadowsocks","alive":true,"history":[{"delay":120},{"delay":0}]},
      "n2":{"name":"n2","type":"Vmess"},
      "n3":{"name":"n3","type":"Trojan","alive":false,"history":[{"delay":80}]}}})");
  ASSERT_TRUE(g && g->has_value());
  Group group = **g;
  EXPECT_EQ(group.Now, "n1");
  ASSERT_EQ(group.Nodes.size(), 4u);  // "missing" has no entry and is skipped
  // A member that is a group says what it uses now; a plain node does not.
  EXPECT_EQ(group.Nodes[0].Now, "n2");
  EXPECT_EQ(group.Nodes[1].Now, "");
  // Drops "auto", so from here index 0 is n1, 1 is n2 and 2 is n3.
  group.Nodes.erase(group.Nodes.begin());
  // n1's history ends in 0, which wins over the earlier 120.
  EXPECT_EQ(group.Nodes[0].DelayMs, 0);
  EXPECT_FALSE(group.Nodes[0].Usable());
  // n2 has neither "alive" nor "history": it counts as alive and untested, hence usable.
  EXPECT_FALSE(group.Nodes[1].DelayMs.has_value());
  EXPECT_TRUE(group.Nodes[1].Usable());
  EXPECT_EQ(group.Nodes[2].DelayMs, 80);
  // A good delay of 80 does not help a node that is marked not alive.
  EXPECT_FALSE(group.Nodes[2].Usable());
  EXPECT_EQ(group.Nodes[1].Type, "Vmess");
}

// The four items are a proxied chain, an empty chain, a local name in lower case and a local name
// with a hyphen.
TEST(Connections, MappingAndProxied) {
  auto c = ParseConnections(R"({"uploadTotal":5000000000,"downloadTotal":7,"connections":[
      {"id":"1","upload":10,"download":20,"chains":["香港 01","自动选择","节点选择"]},
      {"id":"2","upload":1,"download":2,"chains":[]},
      {"id":"3","upload":1,"download":2,"chains":["direct"]},
      {"id":"4","upload":1,"download":2,"chains":["REJECT-DROP"]}]})");
  ASSERT_TRUE(c) << c.error().text();
  // Five billion does not fit in 32 bits, so this fails if the counter is ever narrowed.
  EXPECT_EQ(c->UploadTotal, 5000000000LL);
  ASSERT_EQ(c->Items.size(), 4u);
  EXPECT_EQ(c->Items[0].Node, "香港 01");
  EXPECT_EQ(c->Items[0].Chains, (std::vector<std::string>{"香港 01", "自动选择", "节点选择"}));
  EXPECT_TRUE(c->Items[0].Proxied());
  EXPECT_FALSE(c->Items[1].Proxied());
  EXPECT_FALSE(c->Items[2].Proxied());
  EXPECT_FALSE(c->Items[3].Proxied());
  EXPECT_FALSE(ParseConnections("{\"uploadTotal\":\"x\"}"));
  EXPECT_FALSE(ParseConnections("<html>"));
}

// Broken answers are errors, never an empty group or zero counters that the
// caller would take for a real reading.
TEST(CoreAnswers, MalformedAnswersAreErrors) {
  // Each case breaks one thing. The two delay cases belong together: 1.5 and 80.0 are both
  // refused, because integers are read strictly and a float with a whole value is still a float.
  struct Case {
    const char* name;
    const char* json;
  } groups[] = {
      {"no proxies table", R"({"version":"x"})"},
      {"null proxies table", R"({"proxies":null})"},
      {"proxies is a list", R"({"proxies":[]})"},
      {"top level is a list", R"([{"proxies":{}}])"},
      {"a type that is not text", R"({"proxies":{"A":{"type":5}}})"},
      {"a member list of numbers", R"({"proxies":{"A":{"type":"Selector","all":[1]}}})"},
      {"a fractional delay", R"({"proxies":{"A":{"type":"Selector","all":["n"]},"n":{"history":[{"delay":1.5}]}}})"},
      {"an integral float delay", R"({"proxies":{"A":{"type":"Selector","all":["n"]},"n":{"history":[{"delay":80.0}]}}})"},
      {"not JSON", "<html>"},
  };
  for (const auto& c : groups) {
    auto g = ParseMainGroup(c.json);
    EXPECT_FALSE(g) << c.name;
    // error() may be read only on a failed result, and EXPECT_FALSE above does not stop the loop.
    if (!g) {
      EXPECT_TRUE(g.error().text().starts_with("json: ")) << c.name << ": " << g.error().text();
    }
  }
  EXPECT_EQ(ParseMainGroup(R"({"x":1})").error().text(), "json: 缺少字段 \"proxies\"");

  // In order: a list that is an object, a counter given as text, an element that is a number, and
  // a total that is a boolean.
  for (const char* bad : {R"({"connections":{}})", R"({"connections":[{"upload":"1"}]})",
                          R"({"connections":[7]})", R"({"downloadTotal":true})"}) {
    EXPECT_FALSE(ParseConnections(bad)) << bad;
  }
  // A port given as text, a "tun" that is not an object, a number where a boolean belongs, and a
  // list at the top level.
  for (const char* bad : {R"({"mixed-port":"7890"})", R"({"tun":true})", R"({"tun":{"enable":1}})", "[]"}) {
    EXPECT_FALSE(ParseConfigs(bad)) << bad;
  }
}

// Escaping works on UTF-8 bytes, so one Chinese character becomes three %XX groups. The space must
// be %20 in a path, and '/' must not survive in either form.
TEST(Escape, PathAndQuery) {
  EXPECT_EQ(PathEscape("节点 A/1"), "%E8%8A%82%E7%82%B9%20A%2F1");
  EXPECT_EQ(PathEscape("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(QueryEscape("http://127.0.0.1:8/generate_204"), "http%3A%2F%2F127.0.0.1%3A8%2Fgenerate_204");
}

// A fake controller that records requests and answers from a table.
class FakeController {
 public:
  FakeController() {
    server_ = std::move(*httpserver::Server::Start({}, [this](const Request& r) { return Handle(r); }));
  }
  int port() const { return server_->port(); }
  // Returns a copy taken under the lock, so a test can go through it while Handle may still be
  // adding requests.
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Tests set these between calls; any status other than 200 replaces every answer that passes the
  // secret check.
  int status = 200;
  std::string proxies = R"({"proxies":{}})";

 private:
  Response Handle(const Request& r) {
    {
      // Recorded before the secret is checked, so refused requests show up in Requests() as well.
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    // Comes before the status check: a wrong secret gives 401 whatever `status` says.
    if (r.headers.Get("Authorization") != "Bearer s3cret") return Response::JSON(401, "{}");
    if (status != 200) return Response::JSON(status, "{}");
    if (r.path == "/configs" && r.method == "GET")
      return Response::JSON(200, R"({"port":0,"socks-port":0,"mixed-port":7890,"mode":"rule","tun":{"enable":true,"device":"utun","stack":"gvisor"}})");
    // An exact match, so a PUT to /proxies/GLOBAL goes past it to the 204 at the end, as does the
    // PATCH of /configs.
    if (r.path == "/proxies") return Response::JSON(200, proxies);
    if (r.path.find("/delay") != std::string::npos) return Response::JSON(200, R"({"delay":42})");
    return Response::Text(204, "");
  }
  std::mutex mu_;
  std::vector<Request> requests_;
  // Declared last and so destroyed first, while the mutex and the list that Handle uses still
  // exist.
  std::unique_ptr<httpserver::Server> server_;
};

TEST(API, NoEndpointFailsFastWithoutTraffic) {
  FakeController fake;
  API api("http://127.0.0.1:1/generate_204");
  auto ctx = base::Context::Background();
  // A working endpoint is set and then cleared, so a request sent in spite of Clear would reach
  // the fake and be recorded.
  api.SetEndpoint(fake.port(), "s3cret");
  api.Clear();
  auto c = api.GetConfigs(*ctx);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrNotRunning()));
  EXPECT_EQ(c.error().text(), "core: 内核未运行");
  // Delay has no error to return, so the refusal shows up as nullopt.
  EXPECT_FALSE(api.Delay(*ctx, "x", {}).has_value());
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(API, RequestsCarrySecretBodiesAndEscapedNames) {
  FakeController fake;
  API api("http://127.0.0.1:18080/generate_204");
  api.SetEndpoint(fake.port(), "s3cret");
  auto ctx = base::Context::Background();

  // The order of these five calls fixes the indexes into `reqs` below: 0 is GetConfigs, 1 SetMode,
  // 2 Select, 3 BindGlobalTo and 4 Delay.
  auto cfg = api.GetConfigs(*ctx);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->MixedPort, 7890);
  EXPECT_TRUE(cfg->TUN.Enable);
  ASSERT_TRUE(api.SetMode(*ctx, "global"));
  ASSERT_TRUE(api.Select(*ctx, "节点选择", "香港 \"01\""));
  ASSERT_TRUE(api.BindGlobalTo(*ctx, "节点选择"));
  EXPECT_EQ(api.Delay(*ctx, "香港 01", {}), 42);

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (auto& r : reqs) EXPECT_EQ(r.headers.Get("Authorization"), "Bearer s3cret");
  EXPECT_EQ(reqs[1].method, "PATCH");
  EXPECT_EQ(reqs[1].body, R"({"mode":"global"})");
  EXPECT_EQ(reqs[1].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].path, "/proxies/%E8%8A%82%E7%82%B9%E9%80%89%E6%8B%A9");
  // The quotes inside the node name arrive escaped, so the body is still a single JSON string.
  EXPECT_EQ(reqs[2].body, R"({"name":"香港 \"01\""})");
  EXPECT_EQ(reqs[3].path, "/proxies/GLOBAL");
  EXPECT_EQ(reqs[4].path, "/proxies/%E9%A6%99%E6%B8%AF%2001/delay");
  // The empty duration passed to Delay turned into the default of 3 seconds.
  EXPECT_EQ(reqs[4].query.Get("timeout"), "3000");
  EXPECT_EQ(reqs[4].query.Get("url"), "http://127.0.0.1:18080/generate_204");
  // A GET has no body, and Call sets the content type only together with one.
  EXPECT_FALSE(reqs[0].headers.Has("Content-Type"));
}

TEST(API, NonSuccessStatusAndWrongSecret) {
  FakeController fake;
  API api("http://127.0.0.1:1/generate_204");
  auto ctx = base::Context::Background();
  api.SetEndpoint(fake.port(), "wrong");
  logging::CaptureForTest cap;
  auto g = api.MainGroup(*ctx);
  ASSERT_FALSE(g);
  // The error names the path and the status, and MainGroup logs it as a warning.
  EXPECT_EQ(g.error().text(), "core: /proxies 返回 HTTP 401");
  EXPECT_TRUE(cap.Contains("读取节点列表失败"));
  EXPECT_FALSE(cap.Contains("wrong"));  // the secret is never logged

  // The right secret is needed here, or the fake would answer 401 before it looked at `status`.
  api.SetEndpoint(fake.port(), "s3cret");
  fake.status = 500;
  // The same 500 is nullopt from Delay but an error with text from GetConnections.
  EXPECT_FALSE(api.Delay(*ctx, "n", std::chrono::seconds(1)).has_value());
  auto conns = api.GetConnections(*ctx);
  ASSERT_FALSE(conns);
  EXPECT_EQ(conns.error().text(), "core: /connections 返回 HTTP 500");
}

}  // namespace
}  // namespace velquora::core
